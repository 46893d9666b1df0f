// What the window shows a desktop user beside the page: a notice after a save that a medium
// haptic marks, and progress while a Live Photo is made; never over another presentation, never
// in the page's way.
#include "EditorStandIns.h"
#include "ShellProcess.h"
#include "TestSupport.h"
#include "platform/Base64.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

// A zip that the Live Photo saver takes, as the page sends it: one still, saved as a photo (a
// pair whose movie has no Live Photo marks would be refused by the library).
std::string pairArchive() {
    auto dir = test::makeTempDir("pair");
    auto r = test::runCommand(
        {"sh", "-c",
         "cd '" + dir.string() +
             "' && ffmpeg -v error -f lavfi -i testsrc=s=320x240 -frames:v 1 IMG_1.JPG && "
             "zip -0 -q pair.zip IMG_1.JPG"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Files::read(dir / "pair.zip").value_or("");
}

class FeedbackE2E : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = pageFolder(page());
        ShellOptions options;
        options.resources = dir;
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    }
    virtual std::string page() { return "<!DOCTYPE html><title>f</title>"; }

    // Sends bytes as one begin, a single chunk and an end, always with the zip type. A failed
    // ASSERT leaves only this helper, so the calling test goes on to its next wait.
    void save(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", name}, {"mime", "application/zip"}}));
        ASSERT_TRUE(shell.post({{"op", "chunk"}, {"b64", Base64::encode(bytes)}}));
        ASSERT_TRUE(shell.post({{"op", "end"}}));
    }

    ShellProcess shell;
};

TEST_F(FeedbackE2E, ASavedArchiveIsNamedInANoticeOnceTheLibraryHasIt) {
    save("pair.zip", pairArchive());
    auto haptic = shell.waitForEvent("haptic");
    ASSERT_TRUE(haptic);
    EXPECT_EQ(haptic->data["style"], "medium");
    auto notice = shell.waitForEvent("notice");
    ASSERT_TRUE(notice) << shell.stderrText();
    // It names the still as the library keeps it.
    fs::path stored = notice->data["file"].get<std::string>();
    EXPECT_EQ(stored.parent_path(), shell.home() / "Pictures" / "Lumo");
    EXPECT_TRUE(fs::is_regular_file(stored));
    EXPECT_EQ(notice->data["message"], "已保存“" + stored.filename().string() + "”");
    EXPECT_EQ(notice->data["actions"],
              JsonValue::array({"在文件管理器中显示", "用其他应用打开…", "存储副本…"}));
    // Not a presentation: the page's own alerts still show while it is up.
    EXPECT_EQ(shell.state()["presenting"], false);
}

// Each of the notice's buttons, as a person presses it, does its part with the stored file; the
// copy is made whole where it was asked for.
TEST_F(FeedbackE2E, TheNoticesButtonsShowOpenAndCopyTheStoredFile) {
    const std::string bytes = "the saved words\n";
    struct Case {
        const char* action;
        const char* event;
    };
    fs::path target = test::makeTempDir("copy") / "elsewhere.txt";
    for (Case c : {Case{"showInFolder", "showFile"}, Case{"openWith", "openWith"},
                   Case{"saveCopy", "copySaved"}}) {
        ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", "a.txt"}, {"mime", "text/plain"}}));
        ASSERT_TRUE(shell.post({{"op", "chunk"}, {"b64", Base64::encode(bytes)}}));
        ASSERT_TRUE(shell.post({{"op", "end"}}));
        auto notice = shell.waitForEvent("notice");
        ASSERT_TRUE(notice) << c.action;
        std::string file = notice->data["file"];
        EXPECT_EQ(fs::path(file).parent_path(), shell.home() / "Documents" / "Lumo");
        auto pressed =
            shell.command({{"cmd", "noticeAction"}, {"action", c.action}, {"to", target.string()}});
        EXPECT_EQ(pressed["ok"], true) << c.action;
        auto done = shell.waitForEvent(c.event);
        ASSERT_TRUE(done) << c.action;
        if (std::string(c.event) == "copySaved") {
            EXPECT_EQ(done->data["ok"], true) << done->data.dump();
            EXPECT_EQ(done->data["path"], target.string());
            EXPECT_EQ(Files::read(target), bytes);
            EXPECT_EQ(Files::read(file), bytes) << "the stored file stays";
        } else {
            EXPECT_EQ(done->data["path"], file) << c.action;
        }
        // Pressed once, the notice is gone.
        EXPECT_EQ(shell.command({{"cmd", "noticeAction"}, {"action", c.action}})["ok"], false);
    }
    EXPECT_FALSE(shell.state()["presenting"].get<bool>());
}

TEST_F(FeedbackE2E, NoNoticeOverAnotherPresentation) {
    ASSERT_TRUE(shell.post({{"op", "liveNote"}, {"msg", "over the page"}}));
    ASSERT_TRUE(shell.waitForEvent("alert"));
    save("pair.zip", pairArchive());
    auto refused = shell.waitForEvent("noticeRefused");
    ASSERT_TRUE(refused);
    ASSERT_TRUE(shell.eval("1").ok());
    EXPECT_TRUE(shell.events("notice").empty());
}

// Noise from a fixed seed, so each run draws the same picture, and one that JPEG compresses
// poorly. Green changes every 16 pixels: i grows by 4 a pixel, so pixel 16 has i = 64 and 64 >> 6
// = 1. Alpha is set because new image data starts transparent.
const std::string editor = e2e::editorPage(R"(canvas.width = 320; canvas.height = 240;
(function () {
  var c = canvas.getContext("2d"), img = c.createImageData(320, 240), seed = 7;
  for (var i = 0; i < img.data.length; i += 4) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    img.data[i] = seed & 255; img.data[i + 1] = (i >> 6) & 255; img.data[i + 2] = (seed >> 8) & 255;
    img.data[i + 3] = 255;
  }
  c.putImageData(img, 0, 0);
})();)");

class LiveFeedbackE2E : public FeedbackE2E {
protected:
    std::string page() override { return editor; }
};

TEST_F(LiveFeedbackE2E, ProgressRunsFromTheFramesToTheSavedLivePhoto) {
    ASSERT_TRUE(shell.eval("setUp({duration: 0.2})").ok());
    ASSERT_TRUE(shell.post({{"op", "exportLive"}}));
    auto end = shell.waitForEvent("progressEnd", {}, 90s);
    ASSERT_TRUE(end) << shell.stderrText();
    EXPECT_EQ(end->data["work"], "livePhoto");
    // By the end the Live Photo is in the library.
    auto assets = shell.command({{"cmd", "photoLibrary"}})["assets"];
    EXPECT_EQ(assets.size(), 1u);

    auto steps = shell.events("progress");
    ASSERT_GE(steps.size(), 2u);
    std::size_t total = steps.front().data["total"].get<std::size_t>();
    EXPECT_GE(total, 2u);
    std::size_t last = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(s.data["work"], "livePhoto");
        EXPECT_EQ(s.data["total"], total);
        EXPECT_GE(s.data["done"].get<std::size_t>(), last);
        EXPECT_EQ(s.data["shown"], true);
        last = s.data["done"].get<std::size_t>();
    }
    EXPECT_EQ(last, total);
    for (auto& a : shell.events("alert")) {
        ADD_FAILURE() << a.data.dump();
    }
}

TEST_F(LiveFeedbackE2E, ProgressHidesWhileAnAlertIsUpAndEndsWithAFailure) {
    ASSERT_TRUE(shell.post({{"op", "liveNote"}, {"msg", "over the page"}}));
    ASSERT_TRUE(shell.waitForEvent("alert"));
    // Posted directly, without the export script, so no frame follows and progress stays at 0 of
    // the 3 announced. The alert must already be up, or the step would be shown.
    ASSERT_TRUE(
        shell.post({{"op", "liveFramesBegin"}, {"n", 3}, {"w", 16}, {"h", 16}, {"fps", 30}}));
    auto step = shell.waitForEvent("progress");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->data["done"], 0);
    EXPECT_EQ(step->data["total"], 3);
    EXPECT_EQ(step->data["shown"], false);
    ASSERT_TRUE(shell.answerAlert("好"));
    // Cancelling must end the progress too, although no Live Photo was made.
    ASSERT_TRUE(shell.post({{"op", "liveFramesCancel"}}));
    auto end = shell.waitForEvent("progressEnd");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data["work"], "livePhoto");
}

} // namespace
