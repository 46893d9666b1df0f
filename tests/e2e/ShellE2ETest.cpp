// The shell binary end to end: start-up, the bridge's envelope and fields, notices, the person-mask
// row, the link policy and the back gesture, driven through the test automation.
#include "ServerProcess.h"
#include "ShellProcess.h"
#include "TestSupport.h"
#include "bridge/ScriptLiteral.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Sha256.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

// A page that records what the shell calls back into it.
const char* recordingPage =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>fixture</title>
<script>
window.__masks = [];
window.__lumoMaskResult = function () { window.__masks.push(Array.prototype.slice.call(arguments)); };
window.__shimBeforePage = !!window.__shimRan;
window.__frames = [];
window.addEventListener("message", function (e) { window.__frames.push(e.data); });
</script></head><body>
<a id="https" href="https://example.invalid/tapped">https</a>
<a id="http" href="http://example.invalid/plain">http</a>
<a id="blank" href="https://example.invalid/blank" target="_blank">blank</a>
<a id="mail" href="mailto:someone@example.invalid">mail</a>
<a id="file" href="second.html">second</a>
</body></html>)";

// Counts its runs instead of setting a flag, so a shim injected twice into the same page would
// read 2 and fail the tests that expect 1.
const char* shim = "window.__shimRan = (window.__shimRan || 0) + 1;";

// Keys are file names relative to the new directory. A failed write is recorded as a test failure,
// but the directory is still returned because EXPECT does not leave the function.
fs::path fixture(const std::map<std::string, std::string>& files) {
    auto dir = test::makeTempDir("page");
    for (auto& [name, text] : files) {
        EXPECT_TRUE(Files::writeAtomically(dir / name, text));
    }
    return dir;
}

// GLib percent-encodes the path and accepts absolute paths only; for a relative one it returns
// null and this gives an empty string. The result has to match the web view's own spelling of the
// address, since tests compare the two as text.
std::string fileUri(const fs::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = uri ? uri : "";
    g_free(uri);
    return s;
}

// Each test gets its own directory and its own shell process. A test calls start() or
// startDefault() before anything else, because the helpers below talk to the running shell. ASSERT
// macros work only in functions returning void, so start() and barrier() use them while value()
// has to make do with EXPECT.
class ShellE2E : public ::testing::Test {
protected:
    void start(const std::map<std::string, std::string>& files) {
        dir = fixture(files);
        ShellOptions options;
        options.resources = dir;
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    }
    void startDefault() { start({{"index.html", recordingPage}, {"lumo-ios-shim.js", shim}}); }

    // Evaluates a script in the page and returns its result. A failed script is recorded together
    // with its text, and a default JsonValue comes back, so the caller's comparison still runs.
    JsonValue value(const std::string& script) {
        auto r = shell.eval(script);
        EXPECT_TRUE(r.ok()) << script << ": " << r.error.value_or("");
        return r.value.value_or(JsonValue());
    }

    // Posts a notice with a marker text and waits for its alert; every message posted before it
    // has been handled by then, since the page's messages arrive in order.
    void barrier(const std::string& marker) {
        ASSERT_TRUE(shell.post({{"op", "liveNote"}, {"msg", marker}}));
        // The filter matters: an alert caused by an earlier message has other text and must not be
        // taken for the marker.
        auto alert =
            shell.waitForEvent("alert", [&](const JsonValue& e) { return e["message"] == marker; });
        ASSERT_TRUE(alert) << "marker " << marker << " never shown";
        // The marker has to be cleared away again. A notice left on screen would make the next one
        // queue up behind it, and a test waiting for that next alert would wait in vain.
        ASSERT_TRUE(shell.answerAlert("好"));
    }

    fs::path dir;
    ShellProcess shell;
};

TEST_F(ShellE2E, LoadsTheResourcePageAndRecordsItsDigest) {
    startDefault();
    auto state = shell.state();
    // The expected digest is computed here from the file on disk, so the shell has to report the
    // hash of exactly the bytes that were written.
    EXPECT_EQ(state["loadedPageSHA"], *Sha256::hexOfFile(dir / "index.html"));
    EXPECT_EQ(state["url"], fileUri(dir / "index.html"));
    EXPECT_EQ(value("document.title"), "fixture");
    // The shim ran once, before the page's own scripts.
    EXPECT_EQ(value("window.__shimRan"), 1);
    // The page's first inline script copied this flag while the head was being parsed. The run
    // count alone could not tell a shim that ran before that script from one that ran after it.
    EXPECT_EQ(value("window.__shimBeforePage"), true);
}

TEST_F(ShellE2E, WithoutTheShimThePageStillLoads) {
    start({{"index.html", recordingPage}});
    EXPECT_EQ(value("document.title"), "fixture");
    // Asks for the type name because undefined itself has no JSON form to come back in.
    EXPECT_EQ(value("typeof window.__shimRan"), "undefined");
    EXPECT_EQ(shell.state()["loadedPageSHA"], *Sha256::hexOfFile(dir / "index.html"));
}

// The frame looks at its own window and posts what it finds to the parent, where the top page
// collects it. The answer is therefore about the frame's globals and not the parent's.
TEST_F(ShellE2E, ShimStaysOutOfSubframes) {
    start({{"index.html", R"(<!DOCTYPE html><html><head><title>frames</title><script>
             window.__frames = [];
             window.addEventListener("message", function (e) { window.__frames.push(e.data); });
           </script></head><body><iframe src="frame.html"></iframe></body></html>)"},
           {"frame.html", R"(<!DOCTYPE html><script>
             parent.postMessage({shim: typeof window.__shimRan}, "*");</script>)"},
           {"lumo-ios-shim.js", shim}});
    // The frame's message may arrive after the page counts as loaded, so this polls up to 200
    // times at 10 ms, about 2 s. If nothing comes, it returns an empty list and the comparison
    // below fails.
    auto r = shell.callAsync(R"(
        for (let i = 0; i < 200 && window.__frames.length == 0; ++i)
            await new Promise(r => setTimeout(r, 10));
        return window.__frames;)");
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(*r.value, JsonValue::parse(R"([{"shim":"undefined"}])"));
    // Shows that the shim did run in the main frame; otherwise "undefined" in the subframe would
    // prove nothing.
    EXPECT_EQ(value("window.__shimRan"), 1);
}

TEST_F(ShellE2E, WithoutAnyPageTheWebViewStaysEmpty) {
    dir = fixture({{"lumo-ios-shim.js", shim}});
    ShellOptions options;
    options.resources = dir;
    // This is why start() is not used here: without an index.html there is no page load to wait
    // for.
    options.waitForLoad = false;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    auto state = shell.state();
    EXPECT_TRUE(state["loadedPageSHA"].is_null());
    EXPECT_TRUE(state["url"].is_null() || state["url"] == "about:blank") << state;
}

TEST_F(ShellE2E, ScriptLiteralsReadBackUnchangedInTheWebView) {
    startDefault();
    // Each entry could break a literal in its own way: quotes, backslashes, control characters, a
    // closing script tag, the separators U+2028 and U+2029, or text that already looks like an
    // escape. The entry with a NUL passes its length, 10, because a plain C string would end at
    // the NUL.
    const std::string tricky[] = {
        "",
        "plain",
        "a \"quoted\" word",
        "back\\slash and \\\" both",
        "line\nbreak\r\ttab",
        std::string("nul\0inside", 10),
        "\x01\x02\x1f\x7f",
        "</script><script>alert(1)</script>",
        "slash / and //comment",
        "中文：分割请求失败",
        "emoji 😀 and \u2028 line \u2029 separators",
        "'single' quotes",
        "${template} `back`",
        "\\u0041 is not A",
    };
    for (auto& s : tricky) {
        auto r = shell.eval(ScriptLiteral::js(s));
        ASSERT_TRUE(r.ok()) << ScriptLiteral::js(s) << ": " << *r.error;
        ASSERT_TRUE(r.value && r.value->is_string()) << ScriptLiteral::js(s);
        EXPECT_EQ(r.value->get<std::string>(), s) << ScriptLiteral::js(s);
        // Its length in the engine counts UTF-16 units; compare with what we sent.
        auto length = shell.eval(ScriptLiteral::js(s) + ".length");
        // UTF-16 units: one per code point, two above the basic plane.
        long units = 0;
        // Every byte that is not a UTF-8 continuation byte starts a code point and counts one; a
        // lead byte from 0xf0 up starts a four-byte sequence and counts one more. So 中 (e4 b8 ad)
        // gives 1 and 😀 (f0 9f 98 80) gives 2. The bytes must be unsigned, or the comparison with
        // 0xf0 would never hold where char is signed.
        for (unsigned char c : s) {
            units += (c & 0xc0) != 0x80;
            units += c >= 0xf0;
        }
        JsonValue expectedLength = units;
        // An empty optional is unequal to any number, so a failed evaluation of the length fails
        // here as well.
        EXPECT_EQ(length.value, expectedLength) << ScriptLiteral::js(s);
    }
}

TEST_F(ShellE2E, MalformedMessagesAreDroppedSilently) {
    startDefault();
    // These are bodies that are no object, objects whose op is missing or not a string, and ops
    // that differ from a real one only in case or by a trailing space. Matching therefore has to
    // be exact, without trimming or case folding.
    const JsonValue bodies[] = {
        "liveFail",
        42,
        JsonValue::array({"liveFail"}),
        JsonValue::object(),
        {{"op", 12}},
        {{"op", "LiveFail"}},
        {{"op", "liveFail "}},
        {{"op", "unknownOp"}},
        {{"msg", "no op"}},
        nullptr,
        true,
        {{"op", "SegmentPerson"}, {"id", "x"}},
    };
    int i = 0;
    for (auto& body : bodies) {
        ASSERT_TRUE(shell.post(body)) << body;
        // The number makes every marker unique, so a barrier cannot be satisfied by the marker of
        // an earlier body. It also proves that the shell still handles messages after each bad
        // one.
        barrier("marker " + std::to_string(i++));
    }
    // The wrong handler name never reaches a row.
    ASSERT_TRUE(shell.dispatch("Lumo", {{"op", "liveFail"}, {"msg", "wrong name"}}));
    // If this did reach the row, the page would get a mask result at once, as a request without an
    // image does; the empty __masks at the end rules that out.
    ASSERT_TRUE(shell.dispatch("other", {{"op", "segmentPerson"}, {"id", "n"}}));
    barrier("after names");
    // The right name through the same path does.
    ASSERT_TRUE(shell.dispatch("lumo", {{"op", "liveFail"}, {"msg", "right name"}}));
    // No filter here: the next alert must be this one, so a late alert from the wrongly named
    // messages would show up as a wrong text.
    auto alert = shell.waitForEvent("alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->data["message"], "right name");
    ASSERT_TRUE(shell.answerAlert("好"));

    // Goes through the whole history, including alerts already waited for, so one that slipped in
    // between two markers is found too.
    for (auto& a : shell.events("alert")) {
        auto message = a.data["message"].get<std::string>();
        EXPECT_TRUE(message.rfind("marker", 0) == 0 || message == "after names" ||
                    message == "right name")
            << a.data;
    }
    EXPECT_EQ(shell.events("alertRefused").size(), 0u);
    EXPECT_EQ(value("window.__masks"), JsonValue::array());
}

TEST_F(ShellE2E, NoticeAlertsUseTheirTitlesAndDefaults) {
    startDefault();
    // A msg that is missing or not a string counts as absent. The two ops then differ: liveFail
    // falls back to 未知错误, while liveNote shows an empty text.
    struct Case {
        JsonValue body;
        const char* title;
        const char* message;
    } cases[] = {
        {{{"op", "liveFail"}}, "实况导出失败", "未知错误"},
        {{{"op", "liveFail"}, {"msg", 5}}, "实况导出失败", "未知错误"},
        {{{"op", "liveFail"}, {"msg", "视频太短"}}, "实况导出失败", "视频太短"},
        {{{"op", "liveNote"}}, "导出提示", ""},
        {{{"op", "liveNote"}, {"msg", JsonValue::array()}}, "导出提示", ""},
        {{{"op", "liveNote"}, {"msg", "已保存\n到相册"}}, "导出提示", "已保存\n到相册"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(shell.post(c.body));
        // The loop relies on each wait handing out the next alert and not one returned before.
        auto alert = shell.waitForEvent("alert");
        ASSERT_TRUE(alert) << c.body;
        EXPECT_EQ(alert->data["title"], c.title) << c.body;
        EXPECT_EQ(alert->data["message"], c.message) << c.body;
        EXPECT_EQ(alert->data["actions"],
                  JsonValue::parse(R"([{"title":"好","style":"default"}])"));
        EXPECT_TRUE(shell.state()["presenting"].get<bool>());
        ASSERT_TRUE(shell.answerAlert("好"));
        // The state must be clear again before the next case, which expects its notice to appear
        // at once and not to queue.
        EXPECT_FALSE(shell.state()["presenting"].get<bool>());
    }
}

TEST_F(ShellE2E, ANoticeWhileAnotherIsOnScreenWaitsItsTurn) {
    startDefault();
    ASSERT_TRUE(shell.post({{"op", "liveFail"}, {"msg", "first"}}));
    ASSERT_TRUE(shell.post({{"op", "liveNote"}, {"msg", "second"}}));
    ASSERT_TRUE(shell.post({{"op", "liveNote"}, {"msg", "second"}}));
    ASSERT_TRUE(shell.post({{"op", "liveFail"}, {"msg", "third"}}));
    // Messages are handled in order, so once the third is queued the shell has dealt with all four
    // posts and the counts below are final.
    auto third = shell.waitForEvent("alertQueued",
                                    [](const JsonValue& d) { return d["message"] == "third"; });
    ASSERT_TRUE(third);
    // One at a time: the first stays on screen; the repeated note is folded into the one before.
    EXPECT_EQ(shell.state()["current"]["message"], "first");
    // Four posts: "first" goes on screen, "second" is queued, its repeat is folded and "third" is
    // queued. That makes two queued events and one folded.
    ASSERT_EQ(shell.events("alertQueued").size(), 2u);
    EXPECT_EQ(shell.events("alertQueued")[0].data["message"], "second");
    ASSERT_EQ(shell.events("alertFolded").size(), 1u);
    EXPECT_EQ(shell.events("alertFolded")[0].data["message"], "second");
    // An answer that names no button of the current alert is refused and leaves that alert on
    // screen.
    EXPECT_FALSE(shell.answerAlert("不存在"));
    EXPECT_EQ(shell.state()["current"]["message"], "first");
    for (const char* message : {"first", "second", "third"}) {
        EXPECT_EQ(shell.state()["current"]["message"], message);
        ASSERT_TRUE(shell.answerAlert("好")) << message;
    }
    EXPECT_FALSE(shell.state()["presenting"].get<bool>());
    // With nothing on screen there is nothing to answer, so even a valid button title is refused.
    EXPECT_FALSE(shell.answerAlert("好"));
    auto shown = shell.events("alert");
    // Three alerts for four posts: the folded repeat is never shown by itself.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].data["title"], "导出提示");
    EXPECT_EQ(shown[2].data["title"], "实况导出失败");
    EXPECT_TRUE(shell.events("alertRefused").empty());
}

TEST_F(ShellE2E, BeginWithoutUsableFieldsSavesUnderTheDefaultNameAndType) {
    startDefault();
    // Image saves reach the library; an octet stream never does.
    auto before = std::chrono::floor<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Both fields are numbers, so neither is usable and the save has to go on with the defaults
    // instead of being dropped.
    ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", 12}, {"mime", 7}}));
    ASSERT_TRUE(shell.post({{"op", "chunk"}, {"b64", "aGk="}}));
    ASSERT_TRUE(shell.post({{"op", "end"}}));
    auto notice = shell.waitForEvent("notice");
    ASSERT_TRUE(notice);
    auto after = std::chrono::floor<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    fs::path saved = notice->data["file"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), shell.home() / "Documents" / "Lumo");
    std::string name = saved.filename().string();
    ASSERT_EQ(name.rfind("Lumo_", 0), 0u) << name;
    // Skips the five characters of "Lumo_". Since stoll stops at the first character that is not a
    // digit, the name is rebuilt below and compared: "Lumo_17.bin" would parse as 17, give
    // "Lumo_17" and fail, so no extension can go unnoticed.
    auto seconds = std::stoll(name.substr(5));
    EXPECT_EQ("Lumo_" + std::to_string(seconds), name);
    // Both bounds are cut to whole seconds like the number in the name. Without that, a start at
    // 100.7 and a save at 100.9, named 100, would seem to lie before the start.
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(Files::read(saved), "hi");
    shell.eval("1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // an add would be done by now
    EXPECT_TRUE(shell.command({{"cmd", "photoLibrary"}})["assets"].empty());
}

TEST_F(ShellE2E, SegmentPersonWithoutImageAnswersAtOnce) {
    startDefault();
    // An id that is missing or not a string becomes "0"; the number 7 is not turned into "7". The
    // id with quotes, a backslash and a script tag must reach the page unchanged, although it
    // travels back inside a script.
    struct Case {
        JsonValue body;
        std::string id;
    } cases[] = {
        {{{"op", "segmentPerson"}}, "0"},
        {{{"op", "segmentPerson"}, {"id", 7}}, "0"},
        {{{"op", "segmentPerson"}, {"id", "req-1"}}, "req-1"},
        {{{"op", "segmentPerson"}, {"id", "a'b\"c\\d</script>"}}, "a'b\"c\\d</script>"},
        {{{"op", "segmentPerson"}, {"id", "x"}, {"b64", 12}}, "x"},
    };
    JsonValue expected = JsonValue::array();
    for (auto& c : cases) {
        ASSERT_TRUE(shell.post(c.body));
        expected.push_back({c.id, 0, "", 0, 0});
    }
    // The failure calls were evaluated before this script: they come first in the page's queue.
    EXPECT_EQ(value("window.__masks"), expected);
    // A request without an image is answered as a failure but is not logged as one; the next test
    // covers the logged kind.
    for (auto& e : shell.events("log")) {
        EXPECT_EQ(e.data["line"].get<std::string>().find("person mask"), std::string::npos);
    }
}

TEST_F(ShellE2E, SegmentPersonFailureIsReportedToThePageAndLogged) {
    startDefault();
    // Unlike the cases above, this request carries image data, so it gets as far as the decoding
    // and fails there. The apostrophe in the id checks the quoting on this path too.
    ASSERT_TRUE(shell.post({{"op", "segmentPerson"}, {"id", "it's"}, {"b64", "bm90IGFuIGltYWdl"}}));
    auto log = shell.waitForEvent("log", [](const JsonValue& e) {
        return e["line"].get<std::string>().rfind("[lumo] person mask failed: ", 0) == 0;
    });
    ASSERT_TRUE(log);
    // The line must go on after the prefix, so that the log gives some reason for the failure.
    EXPECT_GT(log->data["line"].get<std::string>().size(),
              std::string("[lumo] person mask failed: ").size());
    // Read right after the log line, so the call into the page must already have been made by
    // then.
    EXPECT_EQ(value("window.__masks"), JsonValue::parse(R"([["it's",0,"",0,0]])"));
}

// What the shell process has mapped, from /proc: the file names of its shared objects.
std::set<std::string> mappedObjects(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> names;
    for (std::string line; std::getline(maps, line);) {
        // Anonymous mappings and entries such as [heap] contain no slash and are skipped. In the
        // others the path runs from the first slash to the end of the line, so
        // /usr/lib/libcurl.so.4 yields "libcurl.so.4". The set folds the several segments of one
        // object into one name.
        if (auto slash = line.find('/'); slash != std::string::npos) {
            names.insert(fs::path(line.substr(slash)).filename().string());
        }
    }
    return names;
}

// Compares prefixes because mapped files usually carry a version: "libcurl.so" has to match
// "libcurl.so.4".
bool mapsPrefix(const std::set<std::string>& names, const std::string& prefix) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

// The shared objects of the media module and of the libraries only it needs.
const char* const mediaObjects[] = {"lumo-media.so", "libavcodec.so", "libheif.so",
                                    "libXNNPACK.so", "libcurl.so",    "libturbojpeg.so",
                                    "libx264.so"};

TEST_F(ShellE2E, MediaCodeIsLoadedByTheFirstRequestThatNeedsIt) {
    startDefault();
    auto ready = shell.events("ready");
    ASSERT_EQ(ready.size(), 1u);
    int pid = ready[0].data["pid"].get<int>();
    // Loaded page, 2 s offer step run: still none of the media code, nor the libraries it needs.
    std::this_thread::sleep_for(2500ms);
    auto before = mappedObjects(pid);
    // A positive control: had the maps file been unreadable, the set would be empty and every
    // check for an absent library would pass for nothing.
    ASSERT_TRUE(mapsPrefix(before, "libwebkitgtk-6.0.so"));
    for (const char* lib : mediaObjects) {
        EXPECT_FALSE(mapsPrefix(before, lib)) << lib;
    }

    // Saving a file that goes to no library (the haptic and the notice only) loads none of it
    // either.
    auto save = [&](const std::string& name, const std::string& mime, const std::string& bytes) {
        ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", name}, {"mime", mime}}));
        ASSERT_TRUE(shell.post({{"op", "chunk"}, {"b64", Base64::encode(bytes)}}));
        ASSERT_TRUE(shell.post({{"op", "end"}}));
        auto notice = shell.waitForEvent("notice");
        ASSERT_TRUE(notice) << name;
        EXPECT_EQ(notice->data["file"], (shell.home() / "Documents" / "Lumo" / name).string());
    };
    save("notes.txt", "text/plain", "plain words\n");
    save("page.pdf", "application/pdf", "%PDF-1.4\n%%EOF\n");
    // One haptic for each of the two saves, so saving a plain file still goes through to its end
    // without the media code.
    auto haptics = shell.events("haptic");
    ASSERT_EQ(haptics.size(), 2u);
    for (auto& h : haptics) {
        EXPECT_EQ(h.data["style"], "light");
    }
    auto afterPlain = mappedObjects(pid);
    for (const char* lib : mediaObjects) {
        EXPECT_FALSE(mapsPrefix(afterPlain, lib)) << lib;
    }

    // An image for the photo library does load it, and lands there.
    fs::path png = test::makeTempDir("png") / "shot.png";
    // Draws a single 64x48 test frame, which gives the library a real image to take in. The test
    // needs ffmpeg on the path.
    ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=64x48", "-frames:v", "1", png.string()})
                  .exitCode,
              0);
    ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", "shot.png"}, {"mime", "image/png"}}));
    ASSERT_TRUE(
        shell.post({{"op", "chunk"}, {"b64", Base64::encode(Files::read(png).value_or(""))}}));
    ASSERT_TRUE(shell.post({{"op", "end"}}));
    ASSERT_TRUE(shell.waitForEvent("notice"));
    EXPECT_TRUE(mapsPrefix(mappedObjects(pid), "lumo-media.so"));
    JsonValue assets = JsonValue::array();
    // The notice can come before the photo library has finished adding the image, so this asks
    // every 50 ms for up to 20 s and stops at the first asset.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         assets.empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        assets = shell.command({{"cmd", "photoLibrary"}})["assets"];
    }
    // Exactly one also means that neither the text file nor the PDF was added.
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0]["resources"][0]["originalFilename"], "shot.png");

    ASSERT_TRUE(shell.post({{"op", "segmentPerson"}, {"id", "m"}, {"b64", "bm90IGFuIGltYWdl"}}));
    ASSERT_TRUE(shell.waitForEvent("log", [](const JsonValue& e) {
        return e["line"].get<std::string>().rfind("[lumo] person mask failed: ", 0) == 0;
    }));
    auto after = mappedObjects(pid);
    EXPECT_TRUE(mapsPrefix(after, "lumo-media.so"));
    // The request fails, yet it must have come far enough to load the inference library. This is
    // checked only here, since the image save before it requires no more than lumo-media.so.
    EXPECT_TRUE(mapsPrefix(after, "libXNNPACK.so"));
}

TEST_F(ShellE2E, TappedWebLinksOpenOutsideAndEverythingElseStaysInside) {
    start({{"index.html", recordingPage}, {"second.html", "<!DOCTYPE html><title>second</title>"}});
    std::string index = fileUri(dir / "index.html");

    for (auto [id, url] : {std::pair{"https", "https://example.invalid/tapped"},
                           std::pair{"http", "http://example.invalid/plain"},
                           std::pair{"blank", "https://example.invalid/blank"}}) {
        // A scripted click() on the anchor is handled as a tapped link, unlike the assignment to
        // location.href further down, which is not.
        ASSERT_TRUE(shell.eval(std::string("document.getElementById('") + id + "').click()").ok());
        auto opened = shell.waitForEvent("openURL");
        ASSERT_TRUE(opened) << id;
        EXPECT_EQ(opened->data["url"], url);
        // Opening the address outside must leave the web view on the page it was showing.
        EXPECT_EQ(shell.state()["url"], index);
    }

    // A tapped link to the page's own files loads inside.
    ASSERT_TRUE(shell.eval("document.getElementById('file').click()").ok());
    auto loaded = shell.waitForEvent(
        "loaded", [&](const JsonValue& e) { return e["url"] == fileUri(dir / "second.html"); });
    ASSERT_TRUE(loaded);
    EXPECT_EQ(value("document.title"), "second");

    // A web address set by script loads in the web view.
    auto served = test::makeTempDir("served");
    ASSERT_TRUE(
        Files::writeAtomically(served / "scripted.html", "<!DOCTYPE html><title>served</title>"));
    // The address has to load for real, which names under .invalid never do, so a server on the
    // loopback interface provides the page.
    auto server = test::ServerProcess::python({"--root", served.string()});
    ASSERT_TRUE(server) << "loopback server did not start";
    std::string address = server->url("/scripted.html");
    ASSERT_TRUE(shell.eval("location.href = '" + address + "'").ok());
    ASSERT_TRUE(
        shell.waitForEvent("loaded", [&](const JsonValue& e) { return e["url"] == address; }));
    EXPECT_EQ(value("document.title"), "served");
    // Still just the three taps from the loop: neither the file link nor the scripted address was
    // handed to the system.
    EXPECT_EQ(shell.events("openURL").size(), 3u);
}

TEST_F(ShellE2E, TappedLinksWithOtherSchemesStayInTheWebView) {
    startDefault();
    // Policy decisions come in the order of the clicks: once the second link has gone to the
    // system, the first has been decided.
    ASSERT_TRUE(shell
                    .eval("document.getElementById('mail').click();"
                          "document.getElementById('https').click()")
                    .ok());
    auto opened = shell.waitForEvent("openURL");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data["url"], "https://example.invalid/tapped");
    // A single event, and it is the web link's: the mailto link, clicked first, was not passed on.
    EXPECT_EQ(shell.events("openURL").size(), 1u);
}

// The back gesture's thresholds, then what a passing swipe does with the page's answer.
TEST_F(ShellE2E, EdgeSwipeAsksThePageOnlyPastTheThresholds) {
    start({{"index.html", R"(<!DOCTYPE html><title>back</title><script>
             window.__asked = 0;
             window.__answer = true;
             window.__lumoNativeBack = function () { window.__asked++; return window.__answer; };
           </script>)"}});
    // The cases sit on both sides of each limit. 56, 119 and 221 pass, while 55, 120 and 220 each
    // fail alone, so the rule is tx > 55, ty < 120 and vx > 220, all strict. A ty of -300 passes
    // because its sign counts, not its size. Only the "ended" state asks the page.
    struct Case {
        const char* state;
        double tx, ty, vx;
        bool asks;
    } cases[] = {
        {"ended", 60, 10, 300, true},    {"ended", 60, 10, 200, false},
        {"ended", 50, 10, 300, false},   {"ended", 80, -300, 400, true},
        {"ended", 56, 119, 221, true},   {"ended", 55, 10, 300, false},
        {"ended", 60, 120, 300, false},  {"ended", 60, 10, 220, false},
        {"changed", 60, 10, 300, false}, {"cancelled", 60, 10, 300, false},
        {"began", 100, 0, 1000, false},
    };
    int asked = 0;
    for (auto& c : cases) {
        auto reply = shell.command(
            {{"cmd", "edgePan"}, {"state", c.state}, {"tx", c.tx}, {"ty", c.ty}, {"vx", c.vx}});
        EXPECT_EQ(reply["passed"], c.asks) << c.state << " " << c.tx << "," << c.ty << " " << c.vx;
        // Adds 1 for a case that should ask and 0 for the others, so a refused swipe that still
        // asked the page would show up as a count one too high.
        asked += c.asks;
        // The page answers in order, so this read sees every question asked before it.
        EXPECT_EQ(value("window.__asked"), asked) << c.tx << "," << c.ty << " " << c.vx;
    }
    // The page went back itself: no haptic.
    value("1");
    // The page's function returned true for each swipe that passed, which tells the shell that the
    // page dealt with it.
    EXPECT_TRUE(shell.events("haptic").empty());
}

TEST_F(ShellE2E, PassingSwipeFallsBackToHistoryThenHaptic) {
    start({{"index.html", R"(<!DOCTYPE html><title>first</title>
             <a id="next" href="second.html">next</a>)"},
           {"second.html", R"(<!DOCTYPE html><title>second</title><script>
             window.__lumoNativeBack = function () { return false; };</script>)"}});
    // Well past all three limits, and sent without a state, so every use below counts as a passing
    // swipe and only the page's answer and the history differ.
    auto pass = JsonValue{{"cmd", "edgePan"}, {"tx", 80}, {"ty", 0}, {"vx", 500}};

    // No history yet and no page function: a light haptic.
    shell.command(pass);
    auto haptic = shell.waitForEvent("haptic");
    ASSERT_TRUE(haptic);
    EXPECT_EQ(haptic->data["style"], "light");

    // The page function throws: the same.
    ASSERT_TRUE(shell.eval("window.__lumoNativeBack = function () { throw new Error('x'); }").ok());
    shell.command(pass);
    // An exception counts as "not handled", just like a missing function. There is still no
    // history, so the haptic is the last resort here too.
    ASSERT_TRUE(shell.waitForEvent("haptic"));

    // The page declines and there is history: the web view goes back.
    ASSERT_TRUE(shell.eval("document.getElementById('next').click()").ok());
    // The new document brings its own function, which returns false; the throwing one went away
    // with the first page.
    ASSERT_TRUE(shell.waitForEvent(
        "loaded", [&](const JsonValue& e) { return e["url"] == fileUri(dir / "second.html"); }));
    ASSERT_TRUE(shell.state()["canGoBack"].get<bool>());
    shell.command(pass);
    ASSERT_TRUE(shell.waitForEvent(
        "loaded", [&](const JsonValue& e) { return e["url"] == fileUri(dir / "index.html"); }));
    EXPECT_EQ(value("document.title"), "first");
    // The two haptics from before; going back through the history adds none.
    EXPECT_EQ(shell.events("haptic").size(), 2u);
}

TEST_F(ShellE2E, HostileMessagesNeverStallTheMainThread) {
    startDefault();
    // Each body is built in the page; none serialises to more than a few megabytes. What the
    // shell pays for a message must follow what its row reads, not what the page put in it.
    const std::string sparse = "var big = []; big.length = 1e7;";
    // A million real elements, against the sparse array above, whose length is ten million though
    // it holds none. Code that loops up to the length pays for both.
    const std::string dense = "var big = new Array(1e6).fill(7);";
    // Ten thousand objects inside one another, aimed at code that recurses into the body.
    const std::string deep = "var big = {}; for (var i = 0; i < 10000; i++) big = {o: big};";
    // Fifty thousand properties on one object, aimed at code that lists the keys. In one case
    // below op and msg sit among them, so they must be looked up by name.
    const std::string wide = "var big = {}; for (var i = 0; i < 50000; i++) big['k' + i] = i;";
    const std::string text = "var big = 'x'.repeat(900000);";
    // The body is JavaScript source, since the big value has to be made in the page. It is sent
    // alone, as a field x that no row reads, or in place of a field that a row does read, such as
    // msg, method or kind.
    struct Case {
        std::string setup;
        std::string body;
        const char* alert; // the notice it shows, or none
    } cases[] = {
        {sparse, "{op: 'liveNote', msg: 's', x: big}", "s"},
        {sparse, "{op: 'nothing', x: big}", nullptr},
        {sparse, "big", nullptr},
        {sparse, "{op: 'liveNote', msg: big}", ""},
        {sparse, "{op: 'cloud', id: '1', url: 'http://127.0.0.1:9/', method: big, x: big}",
         nullptr},
        {dense, "{op: 'liveNote', msg: 'd', x: big}", "d"},
        {dense, "{op: 'nothing', x: big}", nullptr},
        {dense, "big", nullptr},
        {dense, "{op: 'liveEnd', kind: big, x: big}", nullptr}, // no kind: nothing to end
        {deep, "{op: 'liveNote', msg: 'n', x: big}", "n"},
        {deep, "{op: 'nothing', x: big}", nullptr},
        {deep, "big", nullptr},
        {wide, "Object.assign(big, {op: 'liveFail', msg: 'w'})", "w"},
        {wide, "big", nullptr},
        {text, "{op: 'chunk', b64: big, x: big}", nullptr}, // no save session: dropped
        {text, "{op: 'segmentPerson', id: 't', x: big}", nullptr},
    };
    double slowest = 0;
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.setup + " " + c.body);
        std::string script = "(function () { " + c.setup +
                             " window.webkit.messageHandlers.lumo.postMessage(" + c.body +
                             "); return 1; })()";
        // A stall is a fault, so one quiet try in three is enough to pass; a shell that walks
        // the body stalls every time.
        double best = 1e9;
        // Starting at 1e9 makes the first attempt certain; a try below 50 ms ends the loop, and
        // three slow ones fail the case.
        for (int attempt = 0; attempt < 3 && best >= 50; ++attempt) {
            ASSERT_FALSE(shell.command({{"cmd", "mainLoopWatch"}, {"on", true}}).contains("error"));
            // The script returns 1 so that the evaluation yields a plain value and not the result
            // of postMessage.
            ASSERT_EQ(value(script), 1);
            if (c.alert) {
                auto alert = shell.waitForEvent("alert");
                ASSERT_TRUE(alert);
                EXPECT_EQ(alert->data["message"], c.alert);
                ASSERT_TRUE(shell.answerAlert("好"));
            }
            // Must come before the watch is turned off: it proves that the shell has finished with
            // the message, which for cases without an alert is the only sign. The counter rises on
            // every attempt, so a retry gets a new marker too.
            barrier("after " + std::to_string(i++));
            // Turning the watch off returns the longest gap seen since it was turned on, and that
            // includes handling the alert and the marker.
            auto gap = shell.command({{"cmd", "mainLoopWatch"}, {"on", false}})["longestGapMs"];
            ASSERT_TRUE(gap.is_number()) << gap;
            best = std::min(best, gap.get<double>());
        }
        EXPECT_LT(best, 50.0);
        std::printf("%6.1f ms  %s %s\n", best, c.setup.c_str(), c.body.c_str());
        slowest = std::max(slowest, best);
    }
    // The person-mask request without an image answered the page at once, each time it came.
    auto masks = value("window.__masks");
    // The number of results is not fixed, because the case may run one to three times; there must
    // be at least one, and all must be alike.
    ASSERT_FALSE(masks.empty());
    for (auto& m : masks) {
        EXPECT_EQ(m, JsonValue::parse(R"(["t",0,"",0,0])"));
    }
    EXPECT_EQ(shell.events("alertRefused").size(), 0u);
    // Puts the worst case into the test report, so that a slow drift towards the 50 ms limit can
    // be seen before it fails.
    RecordProperty("slowestStallMs", std::to_string(slowest));
    std::printf("slowest main-thread stall over the hostile messages: %.1f ms\n", slowest);
}

TEST_F(ShellE2E, UnknownAutomationCommandsAreRefused) {
    startDefault();
    EXPECT_EQ(shell.command({{"cmd", "nope"}})["error"], "unknown command");
    // The refused command must not harm the shell, which still ends with status 0.
    EXPECT_EQ(shell.stop(), 0);
}

} // namespace
