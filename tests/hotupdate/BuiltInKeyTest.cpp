// The update check of a build that names a public key (the hot update library compiled with the
// generated key header, as -DLUMO_HOT_UPDATE_PUBLIC_KEY makes it): that key is required, and no
// setting at run time can replace it.
#include "CheckSupport.h"
#include "StoreFixtures.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

TEST(BuiltInKey, OnlyManifestsSignedWithTheBuiltInKeyAreUsed) {
    TestServer& server = TestServer::shared();
    auto keys = makeTempDir("keys");
    auto stranger = makeKeyPair(keys, "stranger");
    ::setenv("LUMO_HOT_UPDATE_BASE_URL", server.url("app").c_str(), 1);
    ::setenv("LUMO_HOT_UPDATE_CA_FILE", server.caFile().c_str(), 1);
    // A key file in the environment does not replace the built-in key.
    ::setenv("LUMO_HOT_UPDATE_PUBLIC_KEY_FILE", (keys / "stranger.pub.pem").c_str(), 1);
    resetToSameBuild();
    auto resources = makeTempDir("resources");
    writeFile(resources / "index.html", "<html>resource page</html>");
    Paths::setResources(resources);

    auto key = HotUpdate::manifestKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->where, "built in");
    EXPECT_EQ(key->pem, *readFile(fs::path(BUILTIN_KEY_DIR) / "publisher.pub.pem"));

    struct Case {
        const char* name;
        std::optional<fs::path> signer;
        std::vector<std::string> logged;
    } cases[] = {
        {"unsigned", std::nullopt, {"[hot-update] 清单没有签名，已拒绝"}},
        {"signed with the environment's key", stranger, {"[hot-update] 清单签名无效，已拒绝"}},
        {"signed with the built-in key",
         fs::path(BUILTIN_KEY_DIR) / "publisher.pem",
         {"[hot-update] 已下载 9.0，等待用户确认"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& path : {"app/web/hot-update.json", "app/web/hot-update.json.sig",
                                 "app/web/hot-update.json.publication", "app/web/index.html"}) {
            server.remove(path);
        }
        publishWithTool("<html>page 9.0</html>", "9.0", c.signer);
        LogCapture log;
        auto outcome = runCheckToItsEnd();
        EXPECT_EQ(outcome.completions, c.signer == cases[2].signer ? 1 : 0);
        EXPECT_EQ(fs::exists(store() / "pending/index.html"), outcome.completions == 1);
        EXPECT_EQ(log.hotUpdateLines(), c.logged);
    }
}
