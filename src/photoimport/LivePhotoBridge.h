#pragma once

#include "PickedItem.h"
#include "photos/PhotoLibrary.h"
#include "photos/PhotoPicker.h"
#include "platform/Presenter.h"
#include "platform/ScriptTarget.h"
#include "platform/ui/DocumentPicker.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumo {

// Receives the document picker's result and hands it on.
class DocumentFallback {
public:
    std::function<void(const std::vector<std::filesystem::path>& files)> onPick;
    // Cancelling the picker calls nothing.
    void documentPickerDidPickDocumentsAtURLs(const std::vector<std::filesystem::path>& files) {
        if (onPick) {
            onPick(files);
        }
    }
};

// Importing into the page: "pickPhotos" (access, the photo picker with its "Open files…", the
// document picker when reading is refused, export of the picked originals into "lumo-live" under
// the temporary directory) and files opened from outside, all delivered to the page the same way.
// One lives as long as the shell. Main thread.
class LivePhotoBridge : public std::enable_shared_from_this<LivePhotoBridge> {
public:
    LivePhotoBridge(std::shared_ptr<PhotoLibrary> library, std::shared_ptr<PhotoPicker> photoPicker,
                    std::shared_ptr<DocumentPicker> documentPicker);

    // Replaces the presenter and the web view (both held weakly), asks for read-write access and
    // shows the photo picker, or the document picker when access is refused.
    void present(const std::shared_ptr<Presenter>& presenter,
                 const std::shared_ptr<ScriptTarget>& webView);

    // The photo picker's answer.
    void pickerDidFinishPicking(std::vector<PhotoPickerResult> results);
    void presentDocumentPicker();

    // Hands the items to the page in the web view, prepared as every import is
    // (ImportPreparation); the files that cannot be opened are named in an alert and left out.
    void deliver(std::vector<PickedItem> items);
    // Files from outside (the command line, the file manager, a drop on the window), delivered
    // the same way; replaces the presenter and the web view as present() does.
    void openFiles(const std::shared_ptr<Presenter>& presenter,
                   const std::shared_ptr<ScriptTarget>& webView,
                   const std::vector<std::filesystem::path>& files);

    // Observers for tests: told when a run ends, with the items it delivered (none: the alert).
    std::function<void(const std::vector<PickedItem>&)> onRunFinished;
    // Told how many of a run's exports are done, from 0 once they are all started to all of them
    // (main thread).
    std::function<void(std::size_t done, std::size_t total)> onExportProgress;

    std::weak_ptr<ScriptTarget> webView;
    std::weak_ptr<Presenter> presenter;
    std::shared_ptr<DocumentFallback> fallbackPicker;

private:
    struct Run;
    void presentPhotoPicker(std::vector<PhotoAssetEntry> assets);
    void tellRefused(const std::vector<std::string>& names);
    void exportPicked(const std::vector<PhotoAssetEntry>& picked, std::int64_t seconds);
    // Exports resource for the page as name; item holds what else the page is to know of it.
    void write(const std::shared_ptr<Run>& run, const PhotoAssetResource& resource,
               const std::string& name, PickedItem item = {});
    void finishRun(const std::shared_ptr<Run>& run);

    std::shared_ptr<PhotoLibrary> library_;
    std::shared_ptr<PhotoPicker> photoPicker_;
    std::shared_ptr<DocumentPicker> documentPicker_;
    // Destinations of exports still being written: taken for the naming of later ones.
    std::set<std::filesystem::path> writing_;
    // Numbers the photos saved from the editor that bring their originals along.
    int recipeGroups_ = 0;
};

} // namespace lumo
