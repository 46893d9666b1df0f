// A Live Photo backed up to a WebDAV server on loopback through the real page and shell, and
// restored: one archive under one name on the server, a Live Photo in the editor and in the
// library afterwards.
#include "DavServer.h"
#include "EditorSession.h"
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "platform/Files.h"
#include "zip/MiniZip.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

TEST(LiveCloudE2E, ALivePhotoIsBackedUpAsOneArchiveAndRestoredAsALivePhoto) {
    // A Live Photo as a phone makes one: still and movie bound by one content identifier.
    fs::path dir = test::makeTempDir("live-cloud");
    const std::string id = "7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const fs::path still = test::makeStillWithIdentifier(dir, "IMG_0300.HEIC", id);
    const fs::path clip = test::makeLiveMovie(dir, "IMG_0300.MOV", id);
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(clip.empty());

    const std::string password = "live pass";
    auto dav = test::DavServer::start("lumo-user", password);
    ASSERT_TRUE(dav);
    EditorSession s;
    ASSERT_TRUE(s.start({}, 2, 3)) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughDocumentPicker({still, clip}, true)) << s.shell.stderrText();

    auto fill = [&](const std::string& selector, const std::string& text) {
        return s.value("(function(){var e=document.querySelector('" + selector +
                       "');e.value=" + JsonValue(text).dump() + ";return true;})()") == true;
    };
    ASSERT_TRUE(s.click("#open-cloud"));
    ASSERT_TRUE(fill("#cloud-address", dav->url("/backup")));
    ASSERT_TRUE(fill("#cloud-user", "lumo-user"));
    ASSERT_TRUE(fill("#cloud-password", password));
    ASSERT_TRUE(s.click("#cloud-backup"));
    ASSERT_TRUE(s.waitUntil("document.querySelector('[data-restore=\"IMG_0300_edit.zip\"]')", 1200))
        << s.value("document.querySelector('#cloud-status').textContent").dump();

    // On the server: one archive holding the edited still and the clip as it was imported.
    auto archive = Files::read(dav->root() / "backup" / "IMG_0300_edit.zip");
    ASSERT_TRUE(archive);
    auto items = MiniZip::read(std::string_view(*archive));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "IMG_0300_edit.jpg");
    EXPECT_EQ(items[1].name, "IMG_0300_edit.mov");
    EXPECT_EQ(std::string(items[1].data.begin(), items[1].data.end()), Files::read(clip).value());
    auto cover = ImageDecoder::decode(items[0].data);
    ASSERT_TRUE(cover);
    EXPECT_GT(cover->width, 0);

    // Restored: a Live Photo in the editor and one Live asset in the library.
    ASSERT_TRUE(s.click("[data-restore=\"IMG_0300_edit.zip\"]"));
    ASSERT_TRUE(s.waitUntil("LIVE.pair && LIVE.imgName == 'IMG_0300_edit.jpg' && !!LIVE.video"));
    ASSERT_TRUE(s.waitForAssets(1))
        << (s.shell.events("alert").empty() ? "" : s.shell.events("alert")[0].data.dump());
    auto assets = s.assets();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_TRUE(assets[0].isLivePhoto());
    EXPECT_EQ(s.value("document.querySelector('#cloud-status').textContent"),
              "已恢复：IMG_0300_edit.zip");
    EXPECT_TRUE(s.shell.events("alert").empty());
}

} // namespace
} // namespace lumo::e2e
