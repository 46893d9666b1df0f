// lumo-tool hot-update status.
#include "TestSupport.h"
#include "hotupdate/StoreFixtures.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::test;

TEST(HotUpdateTool, StatusShowsEachSlotWithValidityVersionAndDigest) {
    resetToSameBuild();
    auto root = store();
    writeSlot(root / "current", "current page", recordFor("current page", "2.0"));
    writeSlot(root / "pending", "pending page", recordFor("something else", "2.1"));

    auto result = runCommand({LUMO_TOOL, "hot-update", "status"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string& out = result.out;
    EXPECT_NE(out.find("store    " + root.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("build    running \"") + LUMO_BUILD_NUMBER + "\", recorded \"" +
                       LUMO_BUILD_NUMBER + "\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("root     absent\n"), std::string::npos) << out;
    EXPECT_NE(out.find("current  valid    version \"2.0\" sha256 " +
                       Sha256::hex(std::string("current page")) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("pending  invalid  version \"2.1\" sha256 " +
                       Sha256::hex(std::string("pending page")) +
                       " (record: " + Sha256::hex(std::string("something else")) + ")\n"),
              std::string::npos)
        << out;

    // Looking changes nothing.
    EXPECT_EQ(readFile(root / "pending/index.html"), "pending page");
    EXPECT_EQ(runCommand({LUMO_TOOL, "hot-update", "nonsense"}).exitCode, 2);
}
