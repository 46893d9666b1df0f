// The operation table of the bridge: every op the page may post, in the order the dispatcher
// tests them, each with the fields it reads and what it does. Adding an op is one registration.
#include "ShellViewController.h"

#include "MediaModule.h"
#include "liveexport/LiveExportCoordinator.h"
#include "photoimport/PageDelivery.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "save/SaveFinish.h"
#include "save/SaveSession.h"

#include <algorithm>

namespace lumo {

void ShellViewController::registerBridgeOps() {
    using F = BridgeField;
    // The handlers run synchronously from didReceiveScriptMessage, so this outlives every call.
    // "source" names the opened photo the file was made from, "location": "remove" leaves its
    // place out of the saved photo, "format" (with "quality") asks the shell to encode the
    // streamed picture as that type, "recipe" is the edit the photo was made with, kept in the
    // library to edit it again; a page that sends none of them saves as before.
    ops_.add("begin",
             {F::text("name"), F::text("mime"), F::text("source"), F::text("location"),
              F::text("format"), F::number("quality"), F::text("recipe")},
             [this](const BridgeCall& call) {
                 // The old session goes first, so its file is closed before the new one is chosen.
                 session_.reset();
                 session_ = std::make_shared<SaveSession>(
                     call.text("name").value_or(Bridge::defaultSaveName(call.now)),
                     call.text("mime").value_or("application/octet-stream"));
                 SaveSession::Origin origin;
                 if (auto source = call.text("source")) {
                     origin.source =
                         PageDelivery::originalOf(*source).value_or(std::filesystem::path());
                     origin.recipeOriginal =
                         PageDelivery::storedOf(*source).value_or(std::filesystem::path());
                 }
                 origin.recipe = call.text("recipe").value_or("");
                 origin.removeLocation = call.text("location") == "remove";
                 origin.encodeAs = call.text("format").value_or("");
                 if (auto quality = Json::number(call.fields, "quality")) {
                     origin.quality = static_cast<int>(std::clamp(*quality, 0.0, 100.0));
                 }
                 session_->setOrigin(std::move(origin));
             });
    ops_.add("chunk", {F::base64("b64")}, [this](const BridgeCall& call) {
        // Decoded where the message lies and written before this returns, so the page's promise
        // resolves once the chunk is on disk.
        if (session_ && session_->hasHandle()) {
            call.base64("b64",
                        [this](std::span<const std::uint8_t> bytes) { session_->write(bytes); });
        }
    });
    // Only the library step is in the media module, loaded by the first save that needs it: a
    // plain file is finished without it.
    ops_.add("end", {}, [this](const BridgeCall&) {
        SaveFinish::finish(
            session_,
            [](const SaveSession& closed, SavedKind kind, SaveFinish::Completion done) {
                if (auto* media = MediaModule::get()) {
                    media->finishSave(closed, kind, std::move(done));
                    return;
                }
                done(kind, Error{tr("照片图库无法载入，文件保存在 %@。",
                                    closed.url().parent_path().string())});
            },
            [weak = weak_from_this()](SavedKind kind, const Result<SaveFinish::Saved>& saved) {
                if (auto self = weak.lock()) {
                    self->saveFinished(kind, saved);
                }
            });
    });
    ops_.add("pickPhotos", {}, [this](const BridgeCall&) { pickPhotos(); });
    // As with "begin": "source" names the opened photo the export was edited from (looked up,
    // never used as a path), "location": "remove" leaves the place out of both halves; a page
    // that sends neither exports as before.
    ops_.add("exportLive", {F::text("source"), F::text("location")},
             [this](const BridgeCall& call) {
                 if (auto* coordinator = liveExporter()) {
                     LiveExportCoordinator::Origin origin;
                     if (auto source = call.text("source")) {
                         origin.source =
                             PageDelivery::originalOf(*source).value_or(std::filesystem::path());
                     }
                     origin.location = call.text("location") == "remove" ? LocationPolicy::remove
                                                                         : LocationPolicy::keep;
                     coordinator->origin = std::move(origin);
                 }
                 // The script goes to the page that the coordinator reports to.
                 if (pageScripts_) {
                     pageScripts_->evaluate(LiveExportScript::text());
                 }
             });
    ops_.add("liveBegin", {F::text("kind"), F::text("name"), F::text("source")},
             [this](const BridgeCall& call) { feedLiveExport("liveBegin", call.fields); });
    // Decoded where the message lies: a clip streamed for its pictures is megabytes of text.
    ops_.add("liveChunk", {F::text("kind"), F::base64("b64")}, [this](const BridgeCall& call) {
        auto kind = call.text("kind");
        auto* coordinator = kind ? liveExporter() : nullptr;
        if (!coordinator) {
            return;
        }
        call.base64("b64", [&](std::span<const std::uint8_t> bytes) {
            MediaModule::get()->liveChunk(*coordinator, *kind, bytes);
        });
    });
    ops_.add("liveEnd", {F::text("kind")}, [this](const BridgeCall& call) {
        auto* coordinator = liveExporter();
        if (!coordinator) {
            return;
        }
        bool hadParts = coordinator->hasParts();
        feedLiveExport("liveEnd", call.fields);
        // The parts went to the save: it runs from here to its outcome.
        if (hadParts && !coordinator->hasParts()) {
            liveProgress(0, 0);
        }
    });
    // The promise answers {"frames": true} when the frames are taken (a page can tell a shell
    // that makes videos from frames from one that does not), with the "format" of raw frames as
    // taken (a page that asks for "yuv420" can tell a shell that takes only "rgba"). A raw
    // announcement with a colour table ("grade": {size, table}) and "last" has the shell make the
    // pictures from the clip sent before it when it can read it: the answer, once the clip was
    // read, then says {made: "shell"} and the page sends no frames.
    ops_.add(
        "liveFramesBegin",
        {F::number("n"), F::number("w"), F::number("h"), F::number("fps"), F::text("format"),
         F::number("start"), F::number("still"), F::text("target"), F::text("name"),
         F::text("plan"), F::number("last"), F::number("grade.size"), F::base64("grade.table")},
        [this](const BridgeCall& call) {
            if (!feedLiveExport("liveFramesBegin", call.fields)) {
                return;
            }
            if (!liveExporter_->capturingFrames) {
                return;
            }
            const auto work =
                liveExporter_->frameTarget() == LiveExportCoordinator::FrameTarget::video
                    ? WindowFeedback::Work::video
                    : WindowFeedback::Work::livePhoto;
            if (liveWorking_ && work != liveWork_) {
                liveEnded();
            }
            liveWork_ = work;
            liveProgress(0, std::size_t(liveExporter_->frameTotal));
            JsonValue answer{{"frames", true}};
            const auto format = liveExporter_->rawFrameFormat();
            if (!format.empty()) {
                answer["format"] = format;
            }
            const auto size = Json::integer(call.fields, "grade.size");
            std::vector<std::uint8_t> table;
            if (!format.empty() && size && call.fields.contains("last") &&
                call.base64("grade.table", [&](std::span<const std::uint8_t> bytes) {
                    table.assign(bytes.begin(), bytes.end());
                })) {
                MediaModule::get()->liveFramesFromClip(
                    *liveExporter_, int(std::clamp<std::int64_t>(*size, -1, 1 << 20)),
                    std::move(table), call.fields, [reply = call.reply, answer](bool made) mutable {
                        if (made) {
                            answer["made"] = "shell";
                        }
                        if (reply) {
                            reply->answer(answer);
                        }
                    });
                return;
            }
            if (call.reply) {
                call.reply->answer(answer);
            }
        });
    // A frame as a JPEG ("b64"), or raw ("rgba": the pixels in the announced format, RGBA rows or
    // YUV 4:2:0 planes, decoded where the message lies and handed to the encoder; the page's
    // promise resolves once the encoder has taken it).
    ops_.add("liveFrame", {F::text("b64"), F::base64("rgba")}, [this](const BridgeCall& call) {
        auto* coordinator = liveExporter();
        if (!coordinator) {
            return;
        }
        bool raw = call.base64("rgba", [&](std::span<const std::uint8_t> bytes) {
            MediaModule::get()->liveFramePixels(*coordinator, bytes, call.reply);
        });
        if (!raw) {
            feedLiveExport("liveFrame", call.fields);
        }
        if (liveWorking_) {
            auto total = std::size_t(liveExporter_->frameTotal);
            // Past the last frame the movie is encoded and saved.
            liveProgress(liveExporter_->capturingFrames ? liveExporter_->framesReceived() : total,
                         total);
        }
    });
    ops_.add("liveFramesCancel", {}, [this](const BridgeCall& call) {
        feedLiveExport("liveFramesCancel", call.fields);
        liveEnded();
    });
    ops_.add("liveFail", {F::text("msg")}, [this](const BridgeCall& call) {
        showAlert(tr("实况导出失败"), call.text("msg").value_or(tr("未知错误")));
    });
    ops_.add("cloud",
             {F::text("id"), F::text("method"), F::text("url"), F::text("authorization"),
              F::text("depth"), F::text("body"), F::text("rememberedUser"), F::text("answer")},
             [this](const BridgeCall& call) {
                 if (auto* media = MediaModule::get()) {
                     media->relayCloud(call.fields, pageScripts_, replyTo(call));
                 }
             });
    ops_.add("cloudKeyring",
             {F::text("id"), F::text("action"), F::text("url"), F::text("user"),
              F::text("password"), F::text("answer")},
             [this](const BridgeCall& call) {
                 if (auto* media = MediaModule::get()) {
                     media->cloudKeyring(call.fields, pageScripts_, replyTo(call));
                 }
             });
    ops_.add("liveNote", {F::text("msg")}, [this](const BridgeCall& call) {
        showAlert(tr("导出提示"), call.text("msg").value_or(""));
    });
    ops_.add("segmentPerson", {F::text("id"), F::text("b64"), F::text("answer")},
             [this](const BridgeCall& call) {
                 std::string id = call.text("id").value_or("0");
                 // The answer goes to the page that asked: none when it has stopped meanwhile.
                 std::weak_ptr<ScriptTarget> page = pageScripts_;
                 auto answer = [page, id, reply = replyTo(call)](const PersonMask::Mask* mask) {
                     if (reply) {
                         reply(mask ? Bridge::maskSuccessReply(mask->pngBase64, mask->width,
                                                               mask->height)
                                    : Bridge::maskFailureReply());
                     } else if (auto target = page.lock()) {
                         target->evaluate(mask ? Bridge::maskSuccessCall(id, mask->pngBase64,
                                                                         mask->width, mask->height)
                                               : Bridge::maskFailureCall(id));
                     }
                 };
                 auto b64 = call.text("b64");
                 if (!b64) {
                     answer(nullptr);
                     return;
                 }
                 auto* media = MediaModule::get();
                 if (!media) {
                     answer(nullptr);
                     Log::message("[lumo] person mask failed: %@", "媒体模块无法载入");
                     return;
                 }
                 media->generateMask(*b64, [answer](Result<PersonMask::Mask> mask) {
                     answer(mask ? &*mask : nullptr);
                     if (!mask) {
                         Log::message("[lumo] person mask failed: %@", mask.error());
                     }
                 });
             });
}

PageAnswer ShellViewController::replyTo(const BridgeCall& call) {
    if (!Bridge::wantsReply(call)) {
        return {};
    }
    return [reply = call.reply](const JsonValue& value) { reply->answer(value); };
}

LiveExportCoordinator* ShellViewController::liveExporter() {
    if (!liveExporter_) {
        auto* media = MediaModule::get();
        if (!media) {
            return nullptr;
        }
        liveExporter_ = media->makeLiveExporter();
        liveExporter_->webView = pageScripts_;
        liveExporter_->onAlert = [weak = weak_from_this()](const std::string& title,
                                                           const std::string& message) {
            if (auto self = weak.lock()) {
                self->liveEnded();
                self->showAlert(title, message);
            }
        };
        // Pictures made from the clip advance the progress as frames received do.
        liveExporter_->onPictureMade = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->liveWorking_) {
                return;
            }
            auto total = std::size_t(self->liveExporter_->frameTotal);
            self->liveProgress(self->liveExporter_->capturingFrames
                                   ? self->liveExporter_->framesReceived()
                                   : total,
                               total);
        };
        liveExporter_->onSaved = [weak = weak_from_this()](bool ok,
                                                           const std::filesystem::path& still) {
            if (auto self = weak.lock()) {
                self->liveEnded();
                if (ok && !still.empty()) {
                    self->feedback_->saved(still);
                }
            }
        };
    }
    return liveExporter_.get();
}

bool ShellViewController::feedLiveExport(const char* op, const JsonValue& fields) {
    auto* coordinator = liveExporter();
    if (!coordinator) {
        return false;
    }
    MediaModule::get()->liveExport(*coordinator, op, fields);
    return true;
}

} // namespace lumo
