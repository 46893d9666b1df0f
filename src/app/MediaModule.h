#pragma once

// The shell's media work behind one narrow interface: adding finished files to the library, photo
// picking, Live Photo export, the person mask, the cloud relay with its keyring and the update
// check. Everything
// behind it (codecs, image and model code, the photo library, the HTTP client) lives in the module
// "lumo-media", which the shell loads the first time the page asks for such work, so that none of
// it is loaded, or started, before the first page is shown.

#include "personmask/PersonMask.h"
#include "platform/Json.h"
#include "platform/ScriptTarget.h"
#include "save/SaveFinish.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumo {

class LiveExportCoordinator;
class LivePhotoBridge;
class Presenter;

class MediaModule {
public:
    using MaskCompletion = PersonMask::Completion;

    virtual ~MediaModule() = default;

    // The module, loaded on the first call (main thread). Null, with the reason logged once, when
    // it cannot be loaded. Never unloaded.
    static MediaModule* get();

    // The library step of "end" for a closed session whose file is an image, a video or an
    // archive (SaveFinish::finishInLibrary): done hears the library's answer on the main queue.
    virtual void finishSave(const SaveSession& closed, SavedKind kind,
                            SaveFinish::Completion done) = 0;

    // Photo picking: a photo bridge with the GTK pickers (under automation, pickers that the test
    // answers), "pickPhotos" on it, and files opened from outside (the command line, the file
    // manager, a drop), prepared for the page as picked ones are.
    virtual std::shared_ptr<LivePhotoBridge>
    makeLiveBridge(const std::shared_ptr<Presenter>& presenter) = 0;
    virtual void pickPhotos(LivePhotoBridge& bridge, const std::shared_ptr<Presenter>& presenter,
                            const std::shared_ptr<ScriptTarget>& webView) = 0;
    virtual void openFiles(LivePhotoBridge& bridge, const std::shared_ptr<Presenter>& presenter,
                           const std::shared_ptr<ScriptTarget>& webView,
                           const std::vector<std::filesystem::path>& files) = 0;

    // Live export: a coordinator, and one of the ops that feed it ("liveBegin", "liveChunk",
    // "liveEnd", "liveFramesBegin", "liveFrame", "liveFramesCancel") with its fields, or "abandon"
    // when the page that sent the parts is gone.
    virtual std::shared_ptr<LiveExportCoordinator> makeLiveExporter() = 0;
    virtual void liveExport(LiveExportCoordinator& coordinator, std::string_view op,
                            const JsonValue& fields) = 0;
    // The bytes of a "liveChunk" for the part of that kind.
    virtual void liveChunk(LiveExportCoordinator& coordinator, const std::string& kind,
                           std::span<const std::uint8_t> bytes) = 0;
    // A raw frame of "liveFrame" ("rgba"); hold is the page's reply, released once the encoder
    // has taken the frame.
    virtual void liveFramePixels(LiveExportCoordinator& coordinator,
                                 std::span<const std::uint8_t> rgba,
                                 std::shared_ptr<void> hold) = 0;

    // The pictures of the current raw-frames announcement made from the clip sent before it,
    // through a colour table (LiveExportCoordinator::makePicturesFromClip); answered(made) runs
    // once on the main queue.
    virtual void liveFramesFromClip(LiveExportCoordinator& coordinator, int tableSize,
                                    std::vector<std::uint8_t> table, const JsonValue& fields,
                                    std::function<void(bool made)> answered) = 0;

    // "cloud": relays the request; the answer reaches webView later, on the main thread.
    virtual void relayCloud(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                            PageAnswer answer) = 0;
    // "cloudKeyring": remembers, forgets or reports on a cloud password in the desktop's keyring;
    // the answer reaches webView later, on the main thread.
    virtual void cloudKeyring(const JsonValue& message, std::weak_ptr<ScriptTarget> webView,
                              PageAnswer answer) = 0;

    // "segmentPerson": the mask of image (base64); completion runs once, on the main queue.
    virtual void generateMask(std::string image, MaskCompletion completion) = 0;

    // The background update check; completion as HotUpdate::checkInBackground's.
    virtual void checkForUpdate(std::function<void(std::string)> completion) = 0;

    // Under automation: the photo library's command ("photoLibrary"). False when name is not
    // one of them.
    virtual bool libraryCommand(std::string_view name, const JsonValue& request,
                                std::function<void(JsonValue)> reply) = 0;
};

} // namespace lumo

// The module's one exported entry point: its MediaModule, made on the first call.
extern "C" lumo::MediaModule* lumo_media_module();
