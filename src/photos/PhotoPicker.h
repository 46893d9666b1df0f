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
    // What it offers: the library's readable assets, read beforehand (PhotoLibrary::readAllAssets),
    // since reading the catalog may wait on other processes.
    std::vector<PhotoAssetEntry> assets;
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

// The picker as a GTK window of thumbnails over the library's readable assets, presented through
// a GtkPresenter.
std::shared_ptr<PhotoPicker> makeGtkPhotoPicker();

// The picker for tests, presented through a ScriptedPresenter as the custom presentation
// "photoPicker" {filter: [...], selectionLimit, representation}. The answer is an array with one
// entry per picked result, the asset identifier or null for a result without one; null, an empty
// or a malformed answer cancels.
std::shared_ptr<PhotoPicker> makeScriptedPhotoPicker();

} // namespace lumo
