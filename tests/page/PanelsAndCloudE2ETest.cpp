// The editor's panels under the back gesture, and its WebDAV backup and restore through the
// shell's cloud relay.
#include "DavServer.h"
#include "EditorSession.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

// The picture comes from the scikit-image package as the system installs it for Python. The cloud
// test below relies on its base name for the backup's name and on its 512 x 512 pixels.
const fs::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// A swipe of 80 to the right with no vertical travel. The command replies "passed" even when the
// page has nothing left to close, so the tests judge the effect by the page's state and by the
// haptic event.
const JsonValue backSwipe{{"cmd", "edgePan"}, {"tx", 80}, {"ty", 0}, {"vx", 500}};

// The dialog is opened on top of the adjust panel, and each swipe may take away one layer only.
// The order of the clicks matters, as the dialog has to be the upper layer.
TEST(PanelsE2E, BackClosesTheDialogThenThePanelThenFallsThrough) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.click("[data-tool=adjust]"));
    ASSERT_TRUE(s.click("#open-cloud"));
    ASSERT_EQ(s.value("document.querySelector('#cloud-dialog').open"), true);

    // The reply does not show that the page has already reacted, so the closing is awaited and not
    // read once.
    ASSERT_EQ(s.shell.command(backSwipe)["passed"], true);
    ASSERT_TRUE(s.waitUntil("!document.querySelector('#cloud-dialog').open"));
    // Checked only after the dialog is gone: a gesture that closed both layers at once would fail
    // here.
    EXPECT_EQ(s.value("document.querySelector('[data-panel=adjust]').hidden"), false);

    ASSERT_EQ(s.shell.command(backSwipe)["passed"], true);
    ASSERT_TRUE(s.waitUntil("document.querySelector('[data-panel=adjust]').hidden"));
    // With no haptic up to this point, the one awaited at the end cannot stem from the two swipes
    // that closed something.
    EXPECT_TRUE(s.shell.events("haptic").empty());

    // At the top level the page declines: no history either, so the shell taps.
    EXPECT_EQ(s.value("window.__lumoNativeBack()"), false);
    ASSERT_EQ(s.shell.command(backSwipe)["passed"], true);
    EXPECT_TRUE(s.shell.waitForEvent("haptic"));
}

TEST(PanelsE2E, TextsAreChineseUnlessTheLanguageIsEnglish) {
    struct Case {
        std::string lang, open, save, html;
    };
    // The environment is given at the start, so every language needs a session of its own.
    for (const auto& c :
         {Case{"C.UTF-8", "打开", "保存", "zh-CN"}, Case{"en_US.UTF-8", "Open", "Save", "en"}}) {
        EditorSession s;
        // All three variables are set, so that the locale of the machine running the test does not
        // decide. LANGUAGE takes the first two characters: "en" from "en_US.UTF-8", "C." from
        // "C.UTF-8".
        ASSERT_TRUE(
            s.start({{"LANG", c.lang}, {"LC_ALL", c.lang}, {"LANGUAGE", c.lang.substr(0, 2)}}))
            << s.shell.stderrText();
        EXPECT_EQ(s.value("document.querySelector('#open').textContent"), c.open) << c.lang;
        EXPECT_EQ(s.value("document.querySelector('#open-save').textContent"), c.save) << c.lang;
        EXPECT_EQ(s.value("document.documentElement.lang"), c.html) << c.lang;
    }
}

// The page speaks the language of the shell's own texts (an alert of the shell shows which),
// whatever WebKit would make of the environment by itself.
TEST(PanelsE2E, PageLanguageFollowsTheShellsTexts) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string alertTitle, open, html;
    };
    // These blanks come first and the case's own pairs are appended, so the test counts on a later
    // pair overriding an earlier one of the same name.
    const std::vector<std::pair<std::string, std::string>> clean = {
        {"LANG", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}};
    // Only English settings give English texts. The German case shows that a language without
    // texts of its own falls back to Chinese, not to English.
    for (const auto& c : std::vector<Case>{
             {"nothing set", {}, "实况导出失败", "打开", "zh-CN"},
             {"a Chinese locale that is not installed",
              {{"LANG", "zh_CN.UTF-8"}},
              "实况导出失败",
              "打开",
              "zh-CN"},
             {"a German locale that is not installed",
              {{"LANG", "de_DE.UTF-8"}},
              "实况导出失败",
              "打开",
              "zh-CN"},
             {"an English locale that is not installed",
              {{"LANG", "en_US.UTF-8"}},
              "Live Photo export failed",
              "Open",
              "en"},
             {"English by LANGUAGE",
              {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "en_GB:en"}},
              "Live Photo export failed",
              "Open",
              "en"},
         }) {
        auto env = clean;
        env.insert(env.end(), c.env.begin(), c.env.end());
        EditorSession s;
        ASSERT_TRUE(s.start(env)) << s.shell.stderrText();
        // Makes the shell raise an alert of its own, whose title gives the shell's language to
        // hold against the page's.
        ASSERT_TRUE(s.shell.post({{"op", "liveFail"}}));
        auto alert = s.shell.waitForEvent("alert");
        ASSERT_TRUE(alert) << c.what;
        EXPECT_EQ(alert->data["title"], c.alertTitle) << c.what;
        EXPECT_EQ(s.value("document.querySelector('#open').textContent"), c.open) << c.what;
        EXPECT_EQ(s.value("document.documentElement.lang"), c.html) << c.what;
    }
}

// One session runs through all steps, and each needs the one before: the edit is backed up, the
// listed backup is restored, and the same filled-in form then serves for the wrong password.
TEST(CloudEditorE2E, BacksUpListsAndRestoresOverWebDav) {
    const std::string password = "s3cret pass";
    auto dav = test::DavServer::start("lumo-user", password);
    ASSERT_TRUE(dav);
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto id = s.addPhoto(astronaut);
    ASSERT_TRUE(s.openThroughPicker({id}));
    // Darkens the photo, so that the stored file can be told from the source by its brightness.
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", -40));

    // Sets a field by script, without firing an input event. The text goes through dump(), which
    // quotes and escapes it as a string literal; the selector is pasted between single quotes and
    // so must not contain one. A missing element throws before "return true", and the comparison
    // then fails.
    auto fill = [&](const std::string& selector, const std::string& text) {
        return s.value("(function(){var e=document.querySelector('" + selector +
                       "');e.value=" + JsonValue(text).dump() + ";return true;})()") == true;
    };
    ASSERT_TRUE(s.click("#open-cloud"));
    ASSERT_TRUE(fill("#cloud-address", dav->url("/backup")));
    ASSERT_TRUE(fill("#cloud-user", "lumo-user"));
    ASSERT_TRUE(fill("#cloud-password", password));
    ASSERT_TRUE(s.click("#cloud-remember"));
    ASSERT_TRUE(s.click("#cloud-backup"));
    // The restore button carries the new file's name, so waiting for it covers both the upload and
    // the listing that follows.
    ASSERT_TRUE(
        s.waitUntil("document.querySelector('[data-restore=\"astronaut_edit.jpg\"]')", 1200))
        << s.value("document.querySelector('#cloud-status').textContent").dump()
        << s.value("document.querySelector('#cloud-files').textContent").dump();
    EXPECT_EQ(s.value("document.querySelector('#cloud-status').textContent"),
              "已备份：astronaut_edit.jpg");

    // The server holds the darker JPEG.
    auto stored = dav->root() / "backup" / "astronaut_edit.jpg";
    // Read straight from the server's folder, so the check does not depend on what the page
    // reports.
    auto backup = decodeFile(stored);
    ASSERT_EQ(backup.width, 512);
    EXPECT_LT(meanLevel(backup), meanLevel(decodeFile(astronaut)) - 15);

    // Restoring opens the backup in the editor.
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 0));
    ASSERT_TRUE(s.click("[data-restore=\"astronaut_edit.jpg\"]"));
    // The name changes only when the restored file has replaced the picked photo, which makes it
    // the sign that loading is done.
    ASSERT_TRUE(s.waitUntil("LIVE.imgName == 'astronaut_edit.jpg'"));
    EXPECT_EQ(s.value("exportDims()"), JsonValue({512, 512}));
    EXPECT_EQ(s.value("document.querySelector('#cloud-status').textContent"),
              "已恢复：astronaut_edit.jpg");

    // Address and user are remembered on request; the password never leaves the page's memory.
    auto remembered = s.value("localStorage.getItem('lumo.cloud')");
    // Nothing stored would come back as null, and get<std::string>() below would throw on it.
    ASSERT_TRUE(remembered.is_string());
    EXPECT_NE(remembered.get<std::string>().find("lumo-user"), std::string::npos);
    EXPECT_EQ(remembered.get<std::string>().find(password), std::string::npos);
    EXPECT_EQ(s.shell.stderrText().find(password), std::string::npos);

    // A wrong password gets the server's answer, shown as such.
    ASSERT_TRUE(fill("#cloud-password", "wrong"));
    // The request must use the field's present text, not the password that worked before. 401 is
    // the HTTP status for failed authentication.
    ASSERT_TRUE(s.click("#cloud-list"));
    ASSERT_TRUE(
        s.waitUntil("document.querySelector('#cloud-status').textContent.indexOf('401') >= 0"))
        << s.value("document.querySelector('#cloud-status').textContent").dump();
}

} // namespace
} // namespace lumo::e2e
