// Start-up wiring of the subsystems that differ under automation: the pickers and the photo
// library's access questions.
#include "Services.h"

#include "Automation.h"
#include "photoimport/LivePhotoBridge.h"
#include "platform/photos/GtkAuthorizationPrompt.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/ScriptedPresenter.h"

namespace lumo {
namespace {

// Under automation the test answers the pickers: "photoPicker" {results} and "documentPicker"
// {files} answer the picker of that kind on screen (reply {ok}).
void addPickerCommands(Automation& automation, const std::shared_ptr<Presenter>& presenter) {
    // The handlers hold the presenter weakly, so the commands don't keep it alive. If it isn't a
    // ScriptedPresenter, the cast gives null and both commands reply {ok: false}.
    std::weak_ptr<ScriptedPresenter> weak = std::dynamic_pointer_cast<ScriptedPresenter>(presenter);
    // Builds one handler for each picker. kind and key are captured as bare pointers, so callers
    // must pass strings that outlive the command, such as the literals below.
    auto answer = [weak](const char* kind, const char* key) {
        return [weak, kind, key](const JsonValue& request, Automation::Reply reply) {
            auto scripted = weak.lock();
            auto current = scripted ? scripted->current() : std::nullopt;
            // The kind must match what is on screen: a "documentPicker" command sent while the
            // photo picker is up is refused, and that picker stays open.
            if (!current || Json::text(*current, "event") != kind) {
                reply({{"ok", false}});
                return;
            }
            // A request without the key still answers the picker, with a null JsonValue.
            reply({{"ok", scripted->respond(request.contains(key) ? request[key] : JsonValue())}});
        };
    };
    automation.addCommand("photoPicker", answer("photoPicker", "results"));
    automation.addCommand("documentPicker", answer("documentPicker", "files"));
}

} // namespace

std::shared_ptr<LivePhotoBridge> makeLiveBridge(const std::shared_ptr<Presenter>& presenter) {
    auto* automation = Automation::current();
    // One automation pointer decides both the pickers and the commands, so scripted pickers don't
    // appear without the commands that answer them.
    auto bridge = std::make_shared<LivePhotoBridge>(
        PhotoLibrary::shared(), automation ? makeScriptedPhotoPicker() : makeGtkPhotoPicker(),
        automation ? makeScriptedDocumentPicker() : makeGtkDocumentPicker());
    if (automation) {
        addPickerCommands(*automation, presenter);
    }
    return bridge;
}

namespace {

// Enums go out as their integer values, so renumbering them changes what a test reads. Each asset
// costs one further resources() query.
JsonValue assetsAsJson(PhotoCatalog& catalog) {
    JsonValue list = JsonValue::array();
    for (const auto& asset : catalog.assets()) {
        JsonValue resources = JsonValue::array();
        for (const auto& r : catalog.resources(asset.localIdentifier)) {
            resources.push_back({{"type", static_cast<int>(r.type)},
                                 {"originalFilename", r.originalFilename},
                                 {"file", r.file.string()},
                                 {"size", r.size}});
        }
        list.push_back({{"localIdentifier", asset.localIdentifier},
                        {"mediaType", static_cast<int>(asset.mediaType)},
                        {"mediaSubtypes", asset.mediaSubtypes},
                        {"resources", resources}});
    }
    return list;
}

} // namespace

void installPhotoLibraryAccess(Automation* automation) {
    auto library = PhotoLibrary::shared();
    if (!automation) {
        library->setPrompt(std::make_shared<GtkAuthorizationPrompt>());
        return;
    }
    // Under automation the test answers the access question: "photoAccess" {level, status,
    // selection} sets the answer for a level (and answers a question that waits for it); each
    // question is reported as the event "photoAccess" {level}. "photoLibrary" lists the assets.
    auto prompt = std::make_shared<ScriptedAuthorizationPrompt>();
    // Looks up the current automation when a question arrives instead of capturing the pointer;
    // with none running, the question goes unreported.
    prompt->onQuestion = [](const AuthorizationQuestion& q) {
        if (auto* a = Automation::current()) {
            a->emit({{"event", "photoAccess"}, {"level", static_cast<int>(q.level)}});
        }
    };
    library->setPrompt(prompt);
    automation->addCommand(
        "photoAccess", [prompt](const JsonValue& request, Automation::Reply reply) {
            auto level = Json::integer(request, "level");
            auto status = Json::integer(request, "status");
            // Checked before the casts below, so no out-of-range number becomes an enum value.
            // Level 3 or status 5 replies {ok: false} and leaves the stored answer alone.
            if (!level || !status || (*level != 1 && *level != 2) || *status < 0 || *status > 4) {
                reply({{"ok", false}});
                return;
            }
            AuthorizationAnswer answer{static_cast<PhotoAuthorizationStatus>(*status), {}};
            // The selection is optional. A missing or non-array one leaves the list empty, and
            // entries that aren't strings are skipped, so ["a", 7, "b"] selects "a" and "b".
            if (auto it = request.find("selection"); it != request.end() && it->is_array()) {
                for (const auto& id : *it) {
                    if (id.is_string()) {
                        answer.limitedSelection.push_back(id.get<std::string>());
                    }
                }
            }
            // The answer is stored for later questions first, then given to those already waiting.
            // The reply goes out last, so {ok: true} means nothing is left waiting.
            prompt->setAnswer(static_cast<PhotoAccessLevel>(*level), answer);
            while (prompt->waiting() > 0) {
                prompt->respond(answer);
            }
            reply({{"ok", true}});
        });
    automation->addCommand("photoLibrary", [library](const JsonValue&, Automation::Reply reply) {
        // Without a catalog the reply is an empty list, not an error.
        auto* catalog = library->catalog();
        reply({{"assets", catalog ? assetsAsJson(*catalog) : JsonValue::array()}});
    });
}

} // namespace lumo
