// A Live Photo backed up to a WebDAV server on loopback through the real page and shell, and
// restored: one archive under one name on the server, a Live Photo in the editor and in the
// library afterwards.
#include "DavServer.h"
#include "EditorSession.h"
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "zip/MiniZip.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

// Hands files to the page the way the shell delivers imported ones (the page's
// __lumoLiveFile, __lumoLiveChunk and __lumoLiveFileEnd), and waits until the editor shows a Live
// Photo.
bool deliverLive(EditorSession& s, const std::vector<fs::path>& files) {
    for (const auto& f : files) {
        const std::string text = Base64::encode(Files::read(f).value_or(""));
        const std::string name = JsonValue(f.filename().string()).dump();
        constexpr std::size_t piece = 180000;
        const std::size_t total = std::max<std::size_t>(1, (text.size() + piece - 1) / piece);
        s.value("window.__lumoLiveFile(" + name + ", '', " + std::to_string(total) + "), 1");
        for (std::size_t i = 0; i < total; ++i) {
            s.value("window.__lumoLiveChunk(" + name + ", " + std::to_string(i) + ", '" +
                    text.substr(i * piece, piece) + "'), 1");
        }
        s.value("window.__lumoLiveFileEnd(" + name + "), 1");
    }
    return s.waitUntil("window.LIVE && LIVE.pair && LIVE.video && exportDims()[0] > 0");
}

TEST(LiveCloudE2E, ALivePhotoIsBackedUpAsOneArchiveAndRestoredAsALivePhoto) {
    // A Live Photo's movie as a phone makes one (content identifier, still-image time), and its
    // still as the shell hands it to the page (a JPEG).
    fs::path dir = test::makeTempDir("live-cloud");
    const std::string id = "7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const fs::path clip = test::makeLiveMovie(dir, "IMG_0300.MOV", id);
    ASSERT_FALSE(clip.empty());
    const fs::path still = dir / "IMG_0300.jpg";
    auto made = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(),
                                  "-frames:v", "1", still.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const std::string password = "live pass";
    auto dav = test::DavServer::start("lumo-user", password);
    ASSERT_TRUE(dav);
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(deliverLive(s, {still, clip})) << s.shell.stderrText();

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
