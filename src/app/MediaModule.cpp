// The media module: the subsystems behind MediaModule, and the wiring that differs under
// automation (the pickers and the photo library's commands). Built as the loadable module
// "lumo-media" for the shell, and linked in directly where a program wants it in process.
#include "MediaModule.h"

#include "Automation.h"
#include "cloud/CloudSync.h"
#include "hotupdate/HotUpdate.h"
#include "liveexport/LiveExportCoordinator.h"
#include "personmask/PersonMask.h"
#include "photoimport/LivePhotoBridge.h"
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
    // If the presenter isn't a ScriptedPresenter the cast yields null, and both commands then
    // answer {ok: false}. The pointer is weak so that the commands, which outlive this function,
    // don't keep the presenter alive.
    std::weak_ptr<ScriptedPresenter> weak = std::dynamic_pointer_cast<ScriptedPresenter>(presenter);
    // Builds one command per picker. The lambda keeps kind and key as bare pointers, so pass only
    // strings that live as long as the command, such as literals.
    auto answer = [weak](const char* kind, const char* key) {
        return [weak, kind, key](const JsonValue& request, Automation::Reply reply) {
            auto scripted = weak.lock();
            auto current = scripted ? scripted->current() : std::nullopt;
            // The kind must match what is on screen: a "documentPicker" request sent while the
            // current event is "photoPicker" gets {ok: false}, and respond isn't called.
            if (!current || Json::text(*current, "event") != kind) {
                reply({{"ok", false}});
                return;
            }
            // A request without the key still answers the picker, with a default JsonValue. The
            // contains test comes first because request is const, so indexing can't add a missing
            // key.
            reply({{"ok", scripted->respond(request.contains(key) ? request[key] : JsonValue())}});
        };
    };
    automation.addCommand("photoPicker", answer("photoPicker", "results"));
    automation.addCommand("documentPicker", answer("documentPicker", "files"));
}

// One automation test chooses both pickers, so scripted and GTK ones are never mixed in a bridge.
// The presenter is used here only for the test commands; the bridge itself receives it later, with
// present or openFiles.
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

// Makes one resources query per asset, so the cost grows with the library. The enums go out as
// plain integers, so renumbering them changes what a test reads. An empty catalog gives an empty
// array, not null.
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
                        {"creationTime", asset.creationTime},
                        {"durationMs", asset.durationMs},
                        {"resources", resources}});
    }
    return list;
}

using Commands = std::map<std::string, Automation::Command, std::less<>>;

// Under automation, "photoLibrary" lists the library's assets once the index has taken in what it
// has been told of, put into commands.
void addLibraryCommands(Commands& commands) {
    // Runs in three steps: wait for the index, build the JSON on a worker, then answer. The worker
    // task never touches reply, because Automation is main thread only. Capturing library by
    // shared pointer keeps it alive across the steps.
    commands.emplace("photoLibrary", [](const JsonValue&, Automation::Reply reply) {
        auto library = PhotoLibrary::shared();
        library->whenIndexed([library, reply] {
            // Opening and reading the catalog may wait on other processes: on a worker.
            WorkerPool::postTaskAndReply(
                [library] {
                    // A null catalog is reported as an empty list, so a test sees the same answer
                    // as for a library without assets.
                    auto* catalog = library->catalog();
                    return catalog ? assetsAsJson(*catalog) : JsonValue::array();
                },
                [reply](JsonValue assets) {
                    reply({{"assets", assets}});
                });
        });
    });
}

// Forwards each call to its subsystem and holds no export or picker state: the coordinators and
// bridges it makes belong to the caller, who passes them back in by reference.
class Media final : public MediaModule {
public:
    // The library's index is kept current from the module's start.
    Media() {
        // Decided once, at construction. Automation has to be running before the module is first
        // asked for, or libraryCommand returns false for the rest of the process.
        if (Automation::current()) {
            addLibraryCommands(libraryCommands_);
        }
        PhotoLibrary::shared()->startIndexing();
    }

    void finishSave(const SaveSession& closed, SavedKind kind,
                    SaveFinish::Completion done) override {
        // The library step of the "end" op. The kind and result given to done are what end up in
        // saveFinished.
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

    void openFiles(LivePhotoBridge& bridge, const std::shared_ptr<Presenter>& presenter,
                   const std::shared_ptr<ScriptTarget>& webView,
                   const std::vector<std::filesystem::path>& files) override {
        bridge.openFiles(presenter, webView, files);
    }

    std::shared_ptr<LiveExportCoordinator> makeLiveExporter() override {
        // The coordinator comes back unwired: liveExporter sets its webView and callbacks before
        // any op is fed to it.
        return std::make_shared<LiveExportCoordinator>();
    }

    // An op that matches no branch is ignored without a sign, and feedLiveExport still returns
    // true for it. A new op that goes through feedLiveExport therefore needs a branch here as well
    // as its registration.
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

    void liveChunk(LiveExportCoordinator& coordinator, const std::string& kind,
                   std::span<const std::uint8_t> bytes) override {
        // The bytes are a view lent by the decoding callback, so whatever is needed after this
        // call has to be copied.
        coordinator.appendBytes(kind, bytes);
    }

    void liveFramePixels(LiveExportCoordinator& coordinator, std::span<const std::uint8_t> rgba,
                         std::shared_ptr<void> hold) override {
        // The bridge passes call.reply as hold. With its type erased, the coordinator can't answer
        // through it, only prolong its life.
        coordinator.appendPixels(rgba, std::move(hold));
    }

    void liveFramesFromClip(LiveExportCoordinator& coordinator, int tableSize,
                            std::vector<std::uint8_t> table, const JsonValue& fields,
                            std::function<void(bool made)> answered) override {
        // The bridge has clamped tableSize to -1..1048576: a page's 5000000 arrives as 1048576,
        // and -7 as -1. The table is an owned copy, since the work may outlast the message. The
        // page gets its answer from answered, for true and false alike.
        coordinator.makePicturesFromClip(tableSize, std::move(table), fields, std::move(answered));
    }

    void relayCloud(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                    PageAnswer answer) override {
        // The answer is empty when the page wants no reply, so it has to be tested before it is
        // called. The weak webView doesn't keep a closed page alive.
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
        // The map's std::less<> lets find take the string_view without building a std::string.
        auto it = libraryCommands_.find(name);
        if (it == libraryCommands_.end()) {
            return false;
        }
        // Returning true means only that the command was started: "photoLibrary" replies later,
        // after the index and the worker. On false, reply was never called.
        it->second(request, std::move(reply));
        return true;
    }

private:
    Commands libraryCommands_;
};

} // namespace
} // namespace lumo

// C linkage gives the loader an unmangled symbol to look up, and default visibility keeps it
// exported even in a build that hides symbols. The first call constructs Media and so starts
// indexing; later calls return the same object, which the caller must not delete.
extern "C" __attribute__((visibility("default"))) lumo::MediaModule* lumo_media_module() {
    static auto* media = new lumo::Media(); // never destroyed: the module is never unloaded
    return media;
}
