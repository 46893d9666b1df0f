#pragma once

#include "platform/Presenter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

struct DocumentPickerConfiguration {
    // Kinds of content offered: "image", "movie", "data" (any file).
    std::vector<std::string> contentTypes = {"image", "movie", "data"};
    bool allowsMultipleSelection = true;
};

// Opening files the person chooses, as copies: the picked files are copied into a fresh folder of
// the temporary inbox and the copies are handed over, so the originals are never touched. A GTK
// file chooser for people, a scripted one for tests. Main thread only.
class DocumentPicker {
public:
    virtual ~DocumentPicker() = default;
    // pick runs once on the main thread with the copies (in the order picked) when the person
    // picked something; nothing runs when they cancelled.
    using Pick = std::function<void(std::vector<std::filesystem::path> copies)>;
    // False (nothing is ever called) when the presenter refused the picker.
    virtual bool present(Presenter& presenter, const DocumentPickerConfiguration& configuration,
                         Pick pick) = 0;
};

namespace DocumentInbox {
// "lumo-inbox" under the temporary directory.
std::filesystem::path folder();
// Copies the files into a new folder of the inbox on a worker thread; done gets the copies that
// succeeded, in order, on the caller's sequence.
void copy(std::vector<std::filesystem::path> sources,
          std::function<void(std::vector<std::filesystem::path>)> done);
} // namespace DocumentInbox

// The GTK file chooser, presented through a GtkPresenter.
std::shared_ptr<DocumentPicker> makeGtkDocumentPicker();

// The picker for tests, the custom presentation "documentPicker" {contentTypes, multiple}; the
// answer is an array of file paths (null or an empty array cancels).
std::shared_ptr<DocumentPicker> makeScriptedDocumentPicker();

} // namespace lumo
