// The export script evaluated for "exportLive", against a page whose editor globals are small
// stand-ins: what it posts, in which order, and the state it leaves the page in.
#include "EditorStandIns.h"
#include "ShellProcess.h"
#include "TestSupport.h"
#include "platform/Base64.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::e2e;

namespace {

// The flat 120 by 90 canvas is the source of the cover and of the frames made by seeking.
// liveMotionFrames notes its arguments before it looks at options.motion, so a test can read them
// whatever the mode; with motion unset it returns undefined and the export has to seek. This text
// is a plain raw string, so a closing parenthesis followed directly by a double quote inside the
// script would end it early.
const std::string pageText = e2e::editorPage(R"(canvas.width = 120; canvas.height = 90;
(function () { var c = canvas.getContext("2d"); c.fillStyle = "#c03"; c.fillRect(0, 0, 120, 90); })();
// The page's decoding in order, when options.motion asks for it: "frames" sends every frame as
// RGBA (frame i filled with the byte i), as a page does that takes no options; "planes" sends
// YUV 4:2:0 planes when the options ask for them; "unavailable" declines before sending, "breaks"
// throws after two.
function liveMotionFrames(w, h, n, fps, last, sink, start, motionOptions) {
  calls.motion = [w, h, n, fps, last];
  calls.motionOptions = motionOptions;
  if (options.motion === undefined) return undefined;
  var planes = options.motion === "planes" && motionOptions && motionOptions.format === "yuv420";
  return (async function () {
    if (options.motion === "unavailable") return false;
    for (var i = 0; i < n; i++) {
      if (options.motion === "breaks" && i === 2) throw new Error("decoder failed");
      if (planes) await sink(i, new Uint8Array(w * h * 3 / 2).fill(i), "yuv420");
      else await sink(i, new Uint8Array(w * h * 4).fill(i));
    }
    return true;
  })();
})");

// Each test starts a shell of its own on pageText. Within a test run() may be called repeatedly,
// since setUp in the page replaces LIVE, options and calls each time.
class LiveExportScriptE2E : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = pageFolder(pageText);
        ShellOptions options;
        options.resources = dir;
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
        // run() lives on "message" events, so a refused command fails the test here and not as a
        // 30 s timeout later.
        ASSERT_FALSE(shell.command({{"cmd", "observeMessages"}}).contains("error"));
    }

    // Runs one export with the page set up by options; returns the messages it posted, up to and
    // including the one that ends it.
    std::vector<JsonValue> run(const JsonValue& options,
                               const std::function<bool(const JsonValue&)>& last) {
        // The dumped JSON is used directly as a JavaScript object literal. Checks in this function
        // are EXPECT or ADD_FAILURE because a fatal assertion cannot be used where a value is
        // returned.
        auto r = shell.eval("setUp(" + options.dump() + ")");
        EXPECT_TRUE(r.ok()) << r.error.value_or("");
        EXPECT_TRUE(shell.post({{"op", "exportLive"}}));
        std::vector<JsonValue> posted;
        for (;;) {
            // The 30 s apply to each message, not to the whole export.
            auto m = shell.waitForEvent("message", {}, 30s);
            if (!m) {
                ADD_FAILURE() << "the export stopped after " << posted.size() << " messages";
                // What came so far is returned, possibly nothing, so callers check the size before
                // they index.
                return posted;
            }
            auto& body = m->data["body"];
            // The request posted above turns up among the observed messages too; it is not
            // something the script posted.
            if (body["op"] == "exportLive") {
                continue;
            }
            posted.push_back(body);
            if (last(body)) {
                return posted;
            }
        }
    }

    // A script that fails or gives no value reads as JSON null, so a comparison with a real value
    // fails without throwing.
    JsonValue value(const std::string& script) {
        return shell.eval(script).value.value_or(nullptr);
    }

    static bool endOfVideo(const JsonValue& m) {
        // The cover closes with a liveEnd of kind "photo", which must not end the run. Accepting
        // liveFail spares a failed export the wait for a timeout.
        return m["op"] == "liveFail" || (m["op"] == "liveEnd" && m["kind"] == "video");
    }

    ShellProcess shell;
};

std::vector<std::string> ops(const std::vector<JsonValue>& messages) {
    std::vector<std::string> out;
    for (auto& m : messages) {
        out.push_back(m["op"].get<std::string>());
    }
    return out;
}

// Invalid Base64 gives the largest size_t, which matches no expected size; added into a sum it
// wraps round to minus one, so the total comes out short.
size_t decodedSize(const JsonValue& m) {
    auto bytes = Base64::decodeStrict(m["b64"].get<std::string>());
    return bytes ? bytes->size() : size_t(-1);
}

TEST_F(LiveExportScriptE2E, FailsAtOnceWithoutAPairOrAClip) {
    // Stopping at the first message, whatever it is, proves that the failure comes before any
    // liveBegin.
    auto any = [](const JsonValue&) { return true; };
    auto a = run({{"pair", false}}, any);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], JsonValue({{"op", "liveFail"}, {"msg", "当前画面没有实况视频"}}));
    auto alert = shell.waitForEvent("alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->data["title"], "实况导出失败");
    ASSERT_TRUE(shell.answerAlert("好"));

    // Here the pair is still claimed but LIVE.vidFile is null, which has a message of its own.
    auto b = run({{"noFile", true}}, any);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], JsonValue({{"op", "liveFail"}, {"msg", "没有找到导入的实况动态片段"}}));
}

TEST_F(LiveExportScriptE2E, SendsTheCoverThenEveryFrame) {
    // 0.05 s is clamped to 0.2 s: six frames at 30 per second.
    auto m = run({{"duration", 0.05}},
                 [](const JsonValue& m) { return m["op"] == "liveFrame" && m["i"] == 5; });
    auto o = ops(m);
    // The least possible is liveBegin, one chunk, liveEnd, liveFramesBegin and six frames: 1 + 1 +
    // 1 + 1 + 6 = 10.
    ASSERT_GE(o.size(), 10u);
    EXPECT_EQ(m[0]["op"], "liveBegin");
    EXPECT_EQ(m[0]["kind"], "photo");
    EXPECT_EQ(m[0]["name"], "IMG_7.jpg");
    EXPECT_EQ(m[0]["mime"], "image/jpeg");
    EXPECT_EQ(m[0]["source"], "image");
    // The number of chunks depends on how large the encoded cover is, so i is left on the photo's
    // liveEnd and later positions count from it. With one chunk i is 2, the announcement is at 3
    // and the frames are at 4 to 9.
    size_t i = 1, cover = 0;
    for (; m[i]["op"] == "liveChunk"; ++i) {
        EXPECT_EQ(m[i]["kind"], "photo");
        cover += decodedSize(m[i]);
    }
    EXPECT_EQ(cover, m[0]["bytes"].get<size_t>());
    EXPECT_EQ(m[i], JsonValue({{"op", "liveEnd"}, {"kind", "photo"}}));
    EXPECT_EQ(m[i + 1],
              JsonValue({{"op", "liveFramesBegin"}, {"n", 6}, {"w", 64}, {"h", 48}, {"fps", 30}}));
    for (int f = 0; f < 6; ++f) {
        auto& frame = m[i + 2 + f];
        EXPECT_EQ(frame["op"], "liveFrame");
        EXPECT_EQ(frame["i"], f);
        auto jpeg = Base64::decodeStrict(frame["b64"].get<std::string>());
        ASSERT_TRUE(jpeg && jpeg->size() > 3);
        // ff d8 are the two bytes that open every JPEG.
        EXPECT_EQ((*jpeg)[0], 0xff);
        EXPECT_EQ((*jpeg)[1], 0xd8);
    }
    // The i messages before liveEnd, then liveEnd, liveFramesBegin and six frames; anything extra
    // in between would shift this.
    EXPECT_EQ(m.size(), i + 8);
    // Seeks step by 1/30 s and stay short of the end; the page's state comes back.
    auto seeks = value("calls.seeks");
    ASSERT_EQ(seeks.size(), 6u);
    for (int f = 0; f < 6; ++f) {
        // The last seek is 5/30 = 0.167 s, so at this length the cap of 0.199 is not reached.
        EXPECT_NEAR(seeks[f].get<double>(), std::min(f / 30.0, 0.199), 1e-9);
    }
    EXPECT_EQ(value("calls.paint"), 6);
    EXPECT_EQ(value("calls.render"), 1);
    // setUp starts with comparing true and the video running, so the false and the final true are
    // the export's doing: it leaves comparison off and the video paused.
    EXPECT_EQ(value("[LIVE.recording, LIVE.playing, LIVE.exportRender, LIVE.recordDims, comparing, "
                    "LIVE.video.paused]"),
              JsonValue::parse("[false,false,null,null,false,true]"));
}

// noTarget makes liveTargetDims throw, so exportDims decides. 4032 by 3024 comes out as 1440 by
// 1080, both sides scaled by 5/14 and the 4:3 shape kept.
TEST_F(LiveExportScriptE2E, FrameSizeFallsBackToTheExportSize) {
    auto m = run({{"duration", 0.01},
                  {"noTarget", true},
                  {"exportDims", {4032, 3024}},
                  {"framesFail", true}},
                 [](const JsonValue& m) { return m["op"] == "liveFramesBegin"; });
    EXPECT_EQ(
        m.back(),
        JsonValue({{"op", "liveFramesBegin"}, {"n", 6}, {"w", 1440}, {"h", 1080}, {"fps", 30}}));
}

// framesFail makes canvasToBlob give null for quality 0.92 only, so the cover still works.
// recordLiveClip hands out clips by call number: the first call gets 2048 bytes, the second 2049.
TEST_F(LiveExportScriptE2E, FallsBackToARecordedClip) {
    // Frame encoding fails; the first recording is too small (2048 bytes), the second is used.
    auto m =
        run({{"framesFail", true},
             {"coverBytes", 2 * 131072 + 1},
             {"clips",
              {{{"size", 2048}, {"type", "video/mp4"}}, {{"size", 2049}, {"type", "video/mp4"}}}}},
            endOfVideo);
    auto o = ops(m);
    // The cover of 2 * 131072 + 1 bytes needs two full chunks and one of a single byte. The frames
    // are announced before the first is encoded, so its failure must be taken back with
    // liveFramesCancel before the recorded clip begins.
    std::vector<std::string> expected = {
        "liveBegin",       "liveChunk",        "liveChunk", "liveChunk", "liveEnd",
        "liveFramesBegin", "liveFramesCancel", "liveBegin", "liveChunk", "liveEnd"};
    ASSERT_EQ(o, expected);
    EXPECT_EQ(decodedSize(m[1]), 131072u);
    EXPECT_EQ(decodedSize(m[2]), 131072u);
    EXPECT_EQ(decodedSize(m[3]), 1u);
    // 1.5 s at 30 frames per second is 45.
    EXPECT_EQ(m[5]["n"], 45); // no duration anywhere: 1.5 s
    EXPECT_EQ(m[7], JsonValue({{"op", "liveBegin"},
                               {"kind", "video"},
                               {"name", "IMG_7.mp4"},
                               {"mime", "video/mp4"},
                               {"bytes", 2049},
                               {"source", "recorded"}}));
    // The type with a codec is tried first, the bare one after the first clip was turned down.
    EXPECT_EQ(value("calls.record"), JsonValue({"video/mp4;codecs=avc1.42E01E", "video/mp4"}));
    EXPECT_EQ(value("[LIVE.recording, LIVE.exportRender]"), JsonValue::parse("[false,null]"));
}

TEST_F(LiveExportScriptE2E, FallsBackToTheImportedClipWithANote) {
    // name and mime are what the clip should be sent as. The stem comes from the still,
    // IMG_7.HEIC, and the extension from the imported file in lower case: clip.Mp4 gives mp4,
    // while noext falls back to mov and an empty type to video/quicktime.
    struct Case {
        JsonValue options;
        const char* name;
        const char* mime;
    } cases[] = {
        // No usable video for frames, no recording at all.
        {{{"readyState", 0}}, "IMG_7.mov", "video/quicktime"},
        // A webm recording is not used.
        {{{"noVideo", true},
          {"clips", {{{"size", 5000}, {"type", "video/WebM"}}}},
          {"fileName", "clip.Mp4"},
          {"fileType", "video/mp4"}},
         "IMG_7.mp4",
         "video/mp4"},
        {{{"noVideo", true}, {"fileName", "noext"}, {"fileType", ""}},
         "IMG_7.mov",
         "video/quicktime"},
    };
    for (auto& c : cases) {
        auto m = run(c.options, endOfVideo);
        ASSERT_GE(m.size(), 4u) << c.options;
        auto o = ops(m);
        // Without a usable video no frames are announced, so there is nothing to cancel either.
        EXPECT_EQ(std::count(o.begin(), o.end(), "liveFramesBegin"), 0) << c.options;
        // If there is no note, find gives the message count and the next assertion stops the test
        // before m[note] is read.
        auto note = std::find(o.begin(), o.end(), "liveNote") - o.begin();
        ASSERT_LT(note, static_cast<long>(m.size())) << c.options;
        EXPECT_EQ(m[note]["msg"], "动态逐帧合成与实时录制都未成功，已使用原片动态（不含滤镜）");
        auto& begin = m[note + 1];
        EXPECT_EQ(begin["op"], "liveBegin");
        EXPECT_EQ(begin["name"], c.name) << c.options;
        EXPECT_EQ(begin["mime"], c.mime) << c.options;
        EXPECT_EQ(begin["source"], "original");
        EXPECT_EQ(begin["bytes"], 10);
        auto alert = shell.waitForEvent("alert");
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->data["title"], "导出提示");
        // The shell cannot make a movie of the stand-in clip's ten bytes: its failure comes while
        // the note is still on screen, waits behind it and shows once the note is answered, so
        // that the person learns of it; it is in before the next case waits for its note.
        auto isFailure = [](const JsonValue& d) { return d["title"] == "实况保存失败"; };
        ASSERT_TRUE(shell.waitForEvent("alertQueued", isFailure, 30s)) << c.options;
        EXPECT_EQ(shell.state()["current"]["title"], "导出提示") << c.options;
        ASSERT_TRUE(shell.answerAlert("好"));
        auto failure = shell.waitForEvent("alert", isFailure);
        ASSERT_TRUE(failure) << c.options;
        EXPECT_FALSE(failure->data["message"].get<std::string>().empty()) << c.options;
        EXPECT_EQ(shell.state()["current"]["title"], "实况保存失败") << c.options;
        ASSERT_TRUE(shell.answerAlert("好"));
        // Both alerts must be answered by now, or the next case's note would have to wait behind
        // them.
        EXPECT_FALSE(shell.state()["presenting"].get<bool>()) << c.options;
    }
    EXPECT_TRUE(shell.events("alertRefused").empty());
}

} // namespace

TEST_F(LiveExportScriptE2E, SendsTheFramesThePageDecodesInOrderAsRawPixels) {
    // The frames announced in the form the page gave them: planes from a page that takes the
    // script's options, RGBA rows from one that does not.
    struct Case {
        const char* motion;
        const char* format;
        // Size of one decoded frame: 64 * 48 * 3 / 2 = 4608 for a full plane and two quarter-size
        // ones, 64 * 48 * 4 = 12288 for RGBA.
        size_t bytes;
    };
    for (const Case& c :
         {Case{"planes", "yuv420", 64u * 48u * 3u / 2u}, Case{"frames", "rgba", 64u * 48u * 4u}}) {
        SCOPED_TRACE(c.motion);
        auto m = run({{"duration", 0.05}, {"motion", c.motion}},
                     [](const JsonValue& m) { return m["op"] == "liveFrame" && m["i"] == 5; });
        size_t i = 0;
        while (i < m.size() && m[i]["op"] != "liveFramesBegin") {
            ++i;
        }
        ASSERT_LT(i, m.size());
        EXPECT_EQ(m[i], JsonValue({{"op", "liveFramesBegin"},
                                   {"n", 6},
                                   {"w", 64},
                                   {"h", 48},
                                   {"fps", 30},
                                   {"format", c.format}}));
        // The i cover messages, the announcement and six frames, with no cancel or second
        // announcement among them.
        ASSERT_EQ(m.size(), i + 7);
        for (int f = 0; f < 6; ++f) {
            auto& frame = m[i + 1 + f];
            EXPECT_EQ(frame["op"], "liveFrame");
            EXPECT_EQ(frame["i"], f);
            // The field is called "rgba" for planes as well; only the announcement's format tells
            // the two apart.
            auto pixels = Base64::decodeStrict(frame["rgba"].get<std::string>());
            ASSERT_TRUE(pixels);
            EXPECT_EQ(pixels->size(), c.bytes);
            // Every byte of frame f is f, so any index would do to show that frames are neither
            // swapped nor repeated.
            EXPECT_EQ((*pixels)[100], f);
        }
        // Asked for the frames at the clamped length, the last 1 ms short of its end, as planes;
        // no seeking.
        EXPECT_EQ(value("calls.motion"), JsonValue::parse("[64,48,6,30,0.199]"));
        // The script asks for planes in both cases; the "frames" page just ignores the request.
        EXPECT_EQ(value("calls.motionOptions"), JsonValue({{"format", "yuv420"}}));
        EXPECT_EQ(value("calls.seeks.length"), 0);
        EXPECT_EQ(value("comparing"), false);
    }
}

TEST_F(LiveExportScriptE2E, FallsBackToSeekingWhenThePageCannotDecodeInOrder) {
    struct Case {
        const char* motion;
        bool cancelled; // frames had been announced before it broke off
    };
    // "unavailable" gives up before its first frame, so nothing was announced; "breaks" throws at
    // i = 2, after frames 0 and 1 were sent.
    for (const Case& c : {Case{"unavailable", false}, Case{"breaks", true}}) {
        SCOPED_TRACE(c.motion);
        auto m = run({{"duration", 0.05}, {"motion", c.motion}}, [](const JsonValue& m) {
            // Raw frames carry no b64, so only the sixth JPEG frame ends the run.
            return m["op"] == "liveFrame" && m["i"] == 5 && m.contains("b64");
        });
        std::vector<std::string> frameOps;
        for (auto& x : m) {
            // The cover's messages are left out, as their number varies with its size. The
            // suffixes mark that a field is present, whatever its value.
            if (x["op"] != "liveChunk" && x["op"] != "liveBegin" && x["op"] != "liveEnd") {
                frameOps.push_back(x["op"].get<std::string>() +
                                   (x.contains("format") ? ":rgba" : "") +
                                   (x.contains("rgba") ? ":raw" : ""));
            }
        }
        std::vector<std::string> expected;
        if (c.cancelled) {
            expected = {"liveFramesBegin:rgba", "liveFrame:raw", "liveFrame:raw",
                        "liveFramesCancel"};
        }
        // Seeking starts over with an announcement that has no format and sends all six frames, so
        // "breaks" expects 4 + 7 = 11 entries and "unavailable" 7.
        expected.push_back("liveFramesBegin");
        for (int f = 0; f < 6; ++f) {
            expected.push_back("liveFrame");
        }
        EXPECT_EQ(frameOps, expected);
        // Six seeks in both cases: the two raw frames already sent are not reused.
        EXPECT_EQ(value("calls.seeks.length"), 6);
    }
}
