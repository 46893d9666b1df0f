#pragma once

#include "photos/PhotoTypes.h"
#include "platform/Presenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

class PhotoLibrary;

// What the photo picker offers and how it answers.
struct PhotoPickerConfiguration {
    enum Filter : unsigned { images = 1, livePhotos = 2, videos = 4 };
    // Bound to a library, every result carries its asset identifier.
    std::shared_ptr<PhotoLibrary> library;
    // What it offers: the library's readable assets, newest first, read beforehand
    // (PhotoLibrary::readAllAssets), since reading the catalog may wait on other processes. The
    // picker follows the library's changes while it is open.
    std::vector<PhotoAssetEntry> assets;
    // "Open files…": the picker closes without finishing and this runs (the file chooser for
    // anything on disk). Without it the picker offers no such button.
    std::function<void()> openFiles;
    unsigned filter = images | livePhotos | videos;
    // 0: no limit.
    int selectionLimit = 0;
    // current: the assets as they are, never transcoded.
    enum class Representation { current, compatible } representation = Representation::current;
};

struct PhotoPickerResult {
    std::optional<std::string> assetIdentifier;
};

// The photo picker over the photo library: a GTK grid for people, a scripted one for tests.
// Main thread only.
class PhotoPicker {
public:
    virtual ~PhotoPicker() = default;
    // Called once, on the main thread, after the picker has closed: the picked assets in the
    // person's order, none when they cancelled.
    using Finish = std::function<void(std::vector<PhotoPickerResult> results)>;
    // Presents the picker over presenter; false (finish is never called) when the presenter
    // refused it because something else is on screen.
    virtual bool present(Presenter& presenter, const PhotoPickerConfiguration& configuration,
                         Finish finish) = 0;
};

// The picker as a GTK window over the library's readable assets, presented through a
// GtkPresenter: a grid of thumbnails from the shared thumbnail cache (made on the pool when
// missing) with Live and duration marks, several picked with the usual Ctrl and Shift clicks,
// Enter to add them, Escape to cancel, "Open files…" and "Add folder…" (a folder to index, whose
// photos join the grid).
std::shared_ptr<PhotoPicker> makeGtkPhotoPicker();

// The picker for tests, presented through a ScriptedPresenter as the custom presentation
// "photoPicker" {filter, selectionLimit, representation, boundToLibrary, openFiles, assets: [{
// localIdentifier, mediaType, live, durationMs, creationTime, names}]} (assets: what it offers, in
// its order). The answer is an array with one entry per picked result, the asset identifier or
// null for a result without one; {"openFiles": true} presses "Open files…"; null, an empty or a
// malformed answer cancels.
std::shared_ptr<PhotoPicker> makeScriptedPhotoPicker();

} // namespace lumo
