// The document picker that tests answer through the scripted presenter.
#include "DocumentPicker.h"
#include "ScriptedPresenter.h"
#include "platform/MainQueue.h"

namespace lumo {
namespace {

// Turns a pick into a custom presentation named "documentPicker". The result of present tells
// whether the picker went on screen; the files come later, when the test's answer reaches the
// lambda.
class ScriptedDocumentPicker : public DocumentPicker {
public:
    bool present(Presenter& presenter, const DocumentPickerConfiguration& configuration,
                 Pick pick) override {
        MainQueue::requireMainThread();
        auto* scripted = dynamic_cast<ScriptedPresenter*>(&presenter);
        // With any other presenter nothing is shown and pick is dropped uncalled.
        if (!scripted) {
            return false;
        }
        JsonValue event = {{"contentTypes", configuration.contentTypes},
                           {"multiple", configuration.allowsMultipleSelection}};
        // Copied out because the answer may arrive after present has returned, when the
        // configuration reference may be gone.
        bool multiple = configuration.allowsMultipleSelection;
        return scripted->presentCustom("documentPicker", std::move(event),
                                       [multiple, pick = std::move(pick)](const JsonValue& answer) {
                                           std::vector<std::filesystem::path> files;
                                           if (answer.is_array()) {
                                               // Entries that are not strings, or are empty, are
                                               // skipped and do not count as the single choice:
                                               // with multiple false, ["", "/a", "/b"] yields just
                                               // "/a".
                                               for (const auto& entry : answer) {
                                                   if (entry.is_string() &&
                                                       !entry.get<std::string>().empty()) {
                                                       files.emplace_back(entry.get<std::string>());
                                                   }
                                                   if (!multiple && !files.empty()) {
                                                       break;
                                                   }
                                               }
                                           }
                                           // A dismissal answers null, which is no array, so it
                                           // ends here like an empty list: pick is not called.
                                           if (files.empty()) {
                                               return; // cancelled
                                           }
                                           DocumentInbox::copy(std::move(files), pick);
                                       });
    }
};

} // namespace

std::shared_ptr<DocumentPicker> makeScriptedDocumentPicker() {
    return std::make_shared<ScriptedDocumentPicker>();
}

} // namespace lumo
