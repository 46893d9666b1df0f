// The operation table of the bridge: every op the page may post, in the order the dispatcher
// tests them, each with the fields it reads and what it does. Adding an op is one registration.
#include "ShellViewController.h"

#include "cloud/CloudSync.h"
#include "liveexport/LiveExportCoordinator.h"
#include "personmask/PersonMask.h"
#include "photoimport/LivePhotoBridge.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "save/SaveFinish.h"
#include "save/SaveSession.h"

namespace lumo {

void ShellViewController::registerBridgeOps() {
    using F = BridgeField;
    // The handlers run synchronously from didReceiveScriptMessage, so this outlives every call.
    ops_.add("begin", {F::text("name"), F::text("mime")}, [this](const BridgeCall& call) {
        // The old session goes first, so its file is closed before the new one is chosen.
        session_.reset();
        session_ = std::make_shared<SaveSession>(
            call.text("name").value_or(Bridge::defaultSaveName(call.now)),
            call.text("mime").value_or("application/octet-stream"));
    });
    ops_.add("chunk", {F::base64("b64")}, [this](const BridgeCall& call) {
        // Decoded where the message lies and written before this returns, so the page's promise
        // resolves once the chunk is on disk.
        if (session_ && session_->hasHandle()) {
            call.base64("b64",
                        [this](std::span<const std::uint8_t> bytes) { session_->write(bytes); });
        }
    });
    ops_.add("end", {}, [this](const BridgeCall&) { SaveFinish::finish(session_, presenter_); });
    ops_.add("pickPhotos", {}, [this](const BridgeCall&) { pickPhotos(); });
    ops_.add("exportLive", {}, [this](const BridgeCall&) {
        if (auto target = liveExporter_->webView.lock()) {
            target->evaluate(LiveExportScript::text());
        }
    });
    ops_.add("liveBegin", {F::text("kind"), F::text("name"), F::text("source")},
             [this](const BridgeCall& call) { liveExporter_->begin(call.fields); });
    ops_.add("liveChunk", {F::text("kind"), F::text("b64")},
             [this](const BridgeCall& call) { liveExporter_->append(call.fields); });
    ops_.add("liveEnd", {F::text("kind")}, [this](const BridgeCall& call) {
        bool hadParts = liveExporter_->hasParts();
        liveExporter_->end(call.fields);
        // The parts went to the save: it runs from here to its outcome.
        if (hadParts && !liveExporter_->hasParts()) {
            liveProgress(0, 0);
        }
    });
    ops_.add("liveFramesBegin", {F::number("n"), F::number("w"), F::number("h"), F::number("fps")},
             [this](const BridgeCall& call) {
                 liveExporter_->beginFrames(call.fields);
                 if (liveExporter_->capturingFrames) {
                     liveProgress(0, std::size_t(liveExporter_->frameTotal));
                 }
             });
    ops_.add("liveFrame", {F::text("b64")}, [this](const BridgeCall& call) {
        liveExporter_->appendFrame(call.fields);
        if (liveWorking_) {
            auto total = std::size_t(liveExporter_->frameTotal);
            // Past the last frame the movie is encoded and saved.
            liveProgress(liveExporter_->capturingFrames ? liveExporter_->frames.size() : total,
                         total);
        }
    });
    ops_.add("liveFramesCancel", {}, [this](const BridgeCall&) {
        liveExporter_->cancelFrames();
        liveEnded();
    });
    ops_.add("liveFail", {F::text("msg")}, [this](const BridgeCall& call) {
        showAlert(tr("实况导出失败"), call.text("msg").value_or(tr("未知错误")));
    });
    ops_.add(
        "cloud",
        {F::text("id"), F::text("method"), F::text("url"), F::text("authorization"),
         F::text("depth"), F::text("body")},
        [this](const BridgeCall& call) { CloudSync::shared().handle(call.fields, pageScripts_); });
    ops_.add("liveNote", {F::text("msg")}, [this](const BridgeCall& call) {
        showAlert(tr("导出提示"), call.text("msg").value_or(""));
    });
    ops_.add("segmentPerson", {F::text("id"), F::text("b64")}, [this](const BridgeCall& call) {
        std::string id = call.text("id").value_or("0");
        auto b64 = call.text("b64");
        if (!b64) {
            evaluate(Bridge::maskFailureCall(id));
            return;
        }
        // The answer goes to the page that asked: none when it has stopped meanwhile.
        std::weak_ptr<ScriptTarget> page = pageScripts_;
        PersonMask::generate(*b64, [page, id](std::optional<std::string> png, int width, int height,
                                              std::string info) {
            auto target = page.lock();
            if (!target) {
                return;
            }
            if (png) {
                target->evaluate(Bridge::maskSuccessCall(id, *png, width, height));
            } else {
                target->evaluate(Bridge::maskFailureCall(id));
                Log::line("[lumo] person mask failed: %@", info);
            }
        });
    });
}

} // namespace lumo
