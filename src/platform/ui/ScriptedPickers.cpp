// The photo and document pickers that tests answer through the scripted presenter.
#include "DocumentPicker.h"
#include "PhotoPicker.h"
#include "ScriptedPresenter.h"
#include "platform/MainQueue.h"

namespace lumo {
namespace {

// Turns the configuration into a "photoPicker" event and the test's answer into results. The
// object keeps no state of its own: finish moves into the callback handed to the presenter, and
// that callback captures nothing of the picker, so the picker may be destroyed while its
// presentation is still on screen.
class ScriptedPhotoPicker : public PhotoPicker {
public:
    bool present(Presenter& presenter, const PhotoPickerConfiguration& configuration,
                 Finish finish) override {
        MainQueue::requireMainThread("ScriptedPhotoPicker::present");
        // Any other kind of presenter counts as a refusal: false is returned and finish is never
        // called.
        auto* scripted = dynamic_cast<ScriptedPresenter*>(&presenter);
        if (!scripted) {
            return false;
        }
        // The flags are tested one by one and reported as names in this fixed order: a filter of 5
        // (1 + 4) gives ["images", "videos"], and 0 gives an empty array.
        JsonValue filter = JsonValue::array();
        if (configuration.filter & PhotoPickerConfiguration::images) {
            filter.push_back("images");
        }
        if (configuration.filter & PhotoPickerConfiguration::livePhotos) {
            filter.push_back("livePhotos");
        }
        if (configuration.filter & PhotoPickerConfiguration::videos) {
            filter.push_back("videos");
        }
        JsonValue event = {
            {"filter", filter},
            {"selectionLimit", configuration.selectionLimit},
            {"representation",
             configuration.representation == PhotoPickerConfiguration::Representation::current
                 ? "current"
                 : "compatible"},
            {"boundToLibrary", configuration.library != nullptr}};
        // Copied out because the answer comes later, when the configuration reference may no
        // longer be valid.
        bool bound = configuration.library != nullptr;
        return scripted->presentCustom(
            "photoPicker", std::move(event),
            [bound, finish = std::move(finish)](const JsonValue& answer) {
                std::vector<PhotoPickerResult> results;
                // An answer that is not an array, such as the null from dismiss, leaves results
                // empty, and finish still runs with it: that is how a cancel is told.
                if (answer.is_array()) {
                    for (const auto& entry : answer) {
                        // Each entry yields a result, even one that is not a string. Bound to a
                        // library, ["a", null] gives two results, the second without an
                        // identifier; unbound, both lack one.
                        PhotoPickerResult result;
                        // Without a library behind it, the picker knows no identifiers.
                        if (bound && entry.is_string()) {
                            result.assetIdentifier = entry.get<std::string>();
                        }
                        results.push_back(std::move(result));
                    }
                }
                finish(std::move(results));
            });
    }
};

// Works like the photo picker above, but entries that are no usable path are dropped instead of
// kept, and a cancel does not call pick at all.
class ScriptedDocumentPicker : public DocumentPicker {
public:
    bool present(Presenter& presenter, const DocumentPickerConfiguration& configuration,
                 Pick pick) override {
        MainQueue::requireMainThread("ScriptedDocumentPicker::present");
        auto* scripted = dynamic_cast<ScriptedPresenter*>(&presenter);
        if (!scripted) {
            return false;
        }
        JsonValue event = {{"contentTypes", configuration.contentTypes},
                           {"multiple", configuration.allowsMultipleSelection}};
        // Kept by value for the same reason as bound above: the callback outlives this call.
        bool multiple = configuration.allowsMultipleSelection;
        return scripted->presentCustom("documentPicker", std::move(event),
                                       [multiple, pick = std::move(pick)](const JsonValue& answer) {
                                           std::vector<std::filesystem::path> files;
                                           if (answer.is_array()) {
                                               for (const auto& entry : answer) {
                                                   // The type test has to come first, since
                                                   // get<std::string>() throws on an entry of another
                                                   // type.
                                                   if (entry.is_string() &&
                                                       !entry.get<std::string>().empty()) {
                                                       files.emplace_back(entry.get<std::string>());
                                                   }
                                                   // Single selection stops at the first usable path,
                                                   // not at the first entry: [null, "", "/a", "/b"]
                                                   // gives "/a" alone.
                                                   if (!multiple && !files.empty()) {
                                                       break;
                                                   }
                                               }
                                           }
                                           if (files.empty()) {
                                               return; // cancelled
                                           }
                                           // pick is not called here; it goes along with the paths
                                           // to DocumentInbox::copy.
                                           DocumentInbox::copy(std::move(files), pick);
                                       });
    }
};

} // namespace

std::shared_ptr<PhotoPicker> makeScriptedPhotoPicker() {
    return std::make_shared<ScriptedPhotoPicker>();
}

std::shared_ptr<DocumentPicker> makeScriptedDocumentPicker() {
    return std::make_shared<ScriptedDocumentPicker>();
}

} // namespace lumo
