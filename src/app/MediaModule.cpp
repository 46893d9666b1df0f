// The media module: the subsystems behind MediaModule, and the wiring that differs under
// automation (the pickers and the photo library's access questions). Built as the loadable module
// "lumo-media" for the shell, and linked in directly where a program wants it in process.
#include "MediaModule.h"

#include "Automation.h"
#include "cloud/CloudSync.h"
#include "hotupdate/HotUpdate.h"
#include "liveexport/LiveExportCoordinator.h"
#include "personmask/PersonMask.h"
#include "photoimport/LivePhotoBridge.h"
#include "photos/GtkAuthorizationPrompt.h"
#include "photos/PhotoLibrary.h"
#include "platform/Sequence.h"
#include "platform/WorkerPool.h"
#include "platform/ui/ScriptedPresenter.h"
#include "save/SaveFinish.h"

#include <map>

namespace lumo {
namespace {

// Under automation the test answers the pickers: "photoPicker" {results} and "documentPicker"
// {files} answer the picker of that kind on screen (reply {ok}).
void addPickerCommands(Automation& automation, const std::shared_ptr<Presenter>& presenter) {
    std::weak_ptr<ScriptedPresenter> weak = std::dynamic_pointer_cast<ScriptedPresenter>(presenter);
    auto answer = [weak](const char* kind, const char* key) {
        return [weak, kind, key](const JsonValue& request, Automation::Reply reply) {
            auto scripted = weak.lock();
            auto current = scripted ? scripted->current() : std::nullopt;
            if (!current || Json::text(*current, "event") != kind) {
                reply({{"ok", false}});
                return;
            }
            reply({{"ok", scripted->respond(request.contains(key) ? request[key] : JsonValue())}});
        };
    };
    automation.addCommand("photoPicker", answer("photoPicker", "results"));
    automation.addCommand("documentPicker", answer("documentPicker", "files"));
}

std::shared_ptr<LivePhotoBridge> makeBridge(const std::shared_ptr<Presenter>& presenter) {
    auto* automation = Automation::current();
    auto bridge = std::make_shared<LivePhotoBridge>(
        PhotoLibrary::shared(), automation ? makeScriptedPhotoPicker() : makeGtkPhotoPicker(),
        automation ? makeScriptedDocumentPicker() : makeGtkDocumentPicker());
    if (automation) {
        addPickerCommands(*automation, presenter);
    }
    return bridge;
}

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

using Commands = std::map<std::string, Automation::Command, std::less<>>;

// Who answers the photo library's access questions: the GTK prompt for people, or (automation
// given) the test through the commands "photoAccess" and "photoLibrary", put into commands.
void installPhotoLibraryAccess(Automation* automation, Commands& commands) {
    auto library = PhotoLibrary::shared();
    if (!automation) {
        library->setPrompt(std::make_shared<GtkAuthorizationPrompt>());
        return;
    }
    // Under automation the test answers the access question: "photoAccess" {level, status,
    // selection} sets the answer for a level (and answers a question that waits for it); each
    // question is reported as the event "photoAccess" {level}. "photoLibrary" lists the assets.
    auto prompt = std::make_shared<ScriptedAuthorizationPrompt>();
    prompt->onQuestion = [](const AuthorizationQuestion& q) {
        if (auto* a = Automation::current()) {
            a->emit({{"event", "photoAccess"}, {"level", static_cast<int>(q.level)}});
        }
    };
    library->setPrompt(prompt);
    commands.emplace("photoAccess", [prompt](const JsonValue& request, Automation::Reply reply) {
        auto level = Json::integer(request, "level");
        auto status = Json::integer(request, "status");
        if (!level || !status || (*level != 1 && *level != 2) || *status < 0 || *status > 4) {
            reply({{"ok", false}});
            return;
        }
        AuthorizationAnswer answer{static_cast<PhotoAuthorizationStatus>(*status), {}};
        if (auto it = request.find("selection"); it != request.end() && it->is_array()) {
            for (const auto& id : *it) {
                if (id.is_string()) {
                    answer.limitedSelection.push_back(id.get<std::string>());
                }
            }
        }
        prompt->setAnswer(static_cast<PhotoAccessLevel>(*level), answer);
        while (prompt->waiting() > 0) {
            prompt->respond(answer);
        }
        reply({{"ok", true}});
    });
    commands.emplace("photoLibrary", [library](const JsonValue&, Automation::Reply reply) {
        // Opening and reading the catalog may wait on other processes: on a worker.
        WorkerPool::postTaskAndReply(
            [library] {
                auto* catalog = library->catalog();
                return catalog ? assetsAsJson(*catalog) : JsonValue::array();
            },
            [reply](JsonValue assets) {
                reply({{"assets", assets}});
            });
    });
}

class Media final : public MediaModule {
public:
    // The library's access answerer goes in before anything here can reach the library.
    Media() { installPhotoLibraryAccess(Automation::current(), libraryCommands_); }

    void finishSave(const SaveSession& closed, SavedKind kind,
                    SaveFinish::Completion done) override {
        SaveFinish::finishInLibrary(closed, kind, std::move(done));
    }

    std::shared_ptr<LivePhotoBridge>
    makeLiveBridge(const std::shared_ptr<Presenter>& presenter) override {
        return makeBridge(presenter);
    }

    void pickPhotos(LivePhotoBridge& bridge, const std::shared_ptr<Presenter>& presenter,
                    const std::shared_ptr<ScriptTarget>& webView) override {
        bridge.present(presenter, webView);
    }

    std::shared_ptr<LiveExportCoordinator> makeLiveExporter() override {
        return std::make_shared<LiveExportCoordinator>();
    }

    void liveExport(LiveExportCoordinator& coordinator, std::string_view op,
                    const JsonValue& fields) override {
        if (op == "liveBegin") {
            coordinator.begin(fields);
        } else if (op == "liveChunk") {
            coordinator.append(fields);
        } else if (op == "liveEnd") {
            coordinator.end(fields);
        } else if (op == "liveFramesBegin") {
            coordinator.beginFrames(fields);
        } else if (op == "liveFrame") {
            coordinator.appendFrame(fields);
        } else if (op == "liveFramesCancel") {
            coordinator.cancelFrames();
        } else if (op == "abandon") {
            coordinator.abandon();
        }
    }

    void liveFramePixels(LiveExportCoordinator& coordinator, std::span<const std::uint8_t> rgba,
                         std::shared_ptr<void> hold) override {
        coordinator.appendPixels(rgba, std::move(hold));
    }

    void relayCloud(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                    PageAnswer answer) override {
        CloudSync::shared().handle(message, std::move(webView), std::move(answer));
    }

    void cloudKeyring(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                      PageAnswer answer) override {
        CloudSync::shared().handleKeyring(message, std::move(webView), std::move(answer));
    }

    void generateMask(std::string image, MaskCompletion completion) override {
        PersonMask::generate(std::move(image), std::move(completion));
    }

    void checkForUpdate(std::function<void(std::string)> completion) override {
        HotUpdate::checkInBackground(std::move(completion));
    }

    bool libraryCommand(std::string_view name, const JsonValue& request,
                        std::function<void(JsonValue)> reply) override {
        auto it = libraryCommands_.find(name);
        if (it == libraryCommands_.end()) {
            return false;
        }
        it->second(request, std::move(reply));
        return true;
    }

private:
    Commands libraryCommands_;
};

} // namespace
} // namespace lumo

extern "C" __attribute__((visibility("default"))) lumo::MediaModule* lumo_media_module() {
    static auto* media = new lumo::Media(); // never destroyed: the module is never unloaded
    return media;
}
