// The update store: page digest, slot validity, version labels, the launch page with the build
// reset, and the promotion of the pending page.
#include "StoreFixtures.h"
#include "TestSupport.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

// Tests on this fixture start from resetToSameBuild(), so one that is about the build reset has to
// change the recorded build itself before it calls pageForLaunch().
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { resetToSameBuild(); }
};

} // namespace

// The expected values are literal strings rather than results of Sha256::hex, so the letter case
// is pinned too. That matters because readSlot() compares the recorded digest exactly and refuses
// an uppercase one.
TEST(PageDigest, IsLowercaseHexOfSha256) {
    EXPECT_EQ(HotUpdate::sha256(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HotUpdate::sha256(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The byte-vector overload must agree with the string_view overload, since a page may be
    // hashed from either form and compared with the same record.
    std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    EXPECT_EQ(HotUpdate::sha256(bytes), HotUpdate::sha256(std::string_view("abc")));
}

// rootDir() creates the folder as well as naming it. The two slot folders are fixed names below
// it, which the other tests rely on when they write to root / "current" and root / "pending"
// directly.
TEST_F(StoreTest, RootDirIsLumoPageUnderApplicationSupportAndExists) {
    auto root = HotUpdate::rootDir();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, Paths::applicationSupport() / "LumoPage");
    EXPECT_TRUE(fs::is_directory(*root));
    EXPECT_EQ(HotUpdate::currentDir(), *root / "current");
    EXPECT_EQ(HotUpdate::pendingDir(), *root / "pending");
}

// Each case puts a page, a record or both into a folder and asks readSlot() for it. A slot is
// valid only if meta.json parses as a JSON object whose sha256 is a string equal to the lowercase
// digest of the bytes in index.html; size, version and other keys do not count.
TEST_F(StoreTest, SlotValidityFollowsTheRecordedDigest) {
    const std::string page = "<html>page</html>";
    const std::string digest = Sha256::hex(page);
    std::string upper = digest;
    for (auto& c : upper) {
        // The cast to unsigned char comes first because std::toupper is undefined for a negative
        // char value.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Case {
        const char* name;
        // An empty optional means that the file is not written. That differs from an empty string,
        // which writes a page of zero bytes and is valid with the digest of empty input.
        std::optional<std::string> page;
        std::optional<std::string> record;
        bool valid;
    } cases[] = {
        {"consistent", page, recordFor(page), true},
        {"uppercase digest", page, JsonValue{{"sha256", upper}}.dump(), false},
        {"digest of other bytes", page, recordFor("other"), false},
        {"numeric sha256", page, R"({"sha256":12,"version":"1"})", false},
        {"record is an array", page, JsonValue::array({digest}).dump(), false},
        {"record not JSON", page, "sha256=" + digest, false},
        {"record with trailing text", page, recordFor(page) + "x", false},
        {"page without record", page, std::nullopt, false},
        {"record without page", std::nullopt, recordFor(page), false},
        {"empty page, digest of empty input", "", recordFor(""), true},
        {"wrong size", page, JsonValue{{"sha256", digest}, {"size", 3}}.dump(), true},
        {"no size, no version, extra keys", page,
         JsonValue{{"sha256", digest}, {"x", {1, 2}}}.dump(), true},
        {"record with whitespace", page, "{ \"sha256\" : \"" + digest + "\" }\n", true},
    };
    for (auto& c : cases) {
        // A new folder for each case keeps a page or record of the case before from completing a
        // slot that should be missing one.
        fs::path dir = makeTempDir("slot");
        if (c.page) {
            writeFile(dir / "index.html", *c.page);
        }
        if (c.record) {
            writeFile(dir / "meta.json", *c.record);
        }
        auto result = HotUpdate::readSlot(dir);
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        // A valid slot is answered with the path of its page, not of its folder, so callers can
        // load the result directly.
        if (result) {
            EXPECT_EQ(*result, dir / "index.html") << c.name;
        }
        // The test reads only.
        EXPECT_EQ(readFile(dir / "index.html"), c.page) << c.name;
        // readFile() yields an empty optional for a missing file, so this comparison also fails if
        // readSlot() creates a record that was not there.
        EXPECT_EQ(readFile(dir / "meta.json"), c.record) << c.name;
    }
    // An empty path and a folder that does not exist give an empty result. Callers can therefore
    // ask for a slot without checking first that it is there.
    EXPECT_FALSE(HotUpdate::readSlot(""));
    EXPECT_FALSE(HotUpdate::readSlot(makeTempDir("missing") / "nothing"));
}

// The label is the version value only when it is a string. A number, a missing key, a missing
// record or a record that is no JSON object gives an empty label instead of an error, so
// {"version": 3} is shown as "" and not as "3".
TEST_F(StoreTest, VersionLabelComesFromTheRecordBesideThePage) {
    const std::string page = "p";
    const std::string digest = Sha256::hex(page);
    struct Case {
        const char* name;
        std::optional<std::string> record;
        std::string label;
    } cases[] = {
        {"string", JsonValue{{"sha256", digest}, {"version", "2.1 beta"}}.dump(), "2.1 beta"},
        {"no version", JsonValue{{"sha256", digest}}.dump(), ""},
        {"numeric version", JsonValue{{"sha256", digest}, {"version", 3}}.dump(), ""},
        {"no record", std::nullopt, ""},
        {"not JSON", "version: 2", ""},
        {"array", R"(["version","2"])", ""},
    };
    for (auto& c : cases) {
        fs::path dir = makeTempDir("ver");
        writeFile(dir / "index.html", page);
        if (c.record) {
            writeFile(dir / "meta.json", *c.record);
        }
        EXPECT_EQ(HotUpdate::version(dir / "index.html"), c.label) << c.name;
        // version() takes either the page path or the slot folder and must find the same meta.json
        // from both.
        EXPECT_EQ(HotUpdate::version(dir), c.label) << c.name << " (slot directory)";
    }
    // A label has no part in validity.
    fs::path dir = makeTempDir("ver");
    // The same numeric version that gave an empty label above leaves the slot valid, because the
    // digest still matches.
    writeSlot(dir, page, JsonValue{{"sha256", digest}, {"version", 3}}.dump());
    EXPECT_TRUE(HotUpdate::readSlot(dir));
}

// rootDir() returns the path even when the folder cannot be made, so a caller must not take a
// result as proof that the store exists. Launch and promotion then find no slot and return
// nothing.
TEST_F(StoreTest, StoreThatCannotBeCreatedIsHandedOutButHoldsNoSlot) {
    std::error_code ec;
    fs::remove_all(Paths::applicationSupport(), ec);
    // A regular file in place of the parent folder makes creation fail for every user. Removing
    // write permission would not stop a test that runs as root.
    writeFile(Paths::applicationSupport(), "a file where the directory should be");
    auto root = HotUpdate::rootDir();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, Paths::applicationSupport() / "LumoPage");
    EXPECT_FALSE(fs::exists(*root));
    EXPECT_FALSE(HotUpdate::pageForLaunch());
    EXPECT_FALSE(HotUpdate::promotePending());
    // The blocking file is removed so that the folder can be created again at this path.
    fs::remove(Paths::applicationSupport(), ec);
}

TEST_F(StoreTest, FirstStartResetsTheStoreAndLogsTheRunningBuild) {
    // With no build recorded, the start counts as the first one and resets the store.
    UserDefaults::remove(HotUpdate::bundleBuildKey);
    fs::path root = store();
    writeSlot(root / "current", "current page");
    writeSlot(root / "pending", "pending page");
    // The root page is a valid slot lying directly in the store folder. All three places are
    // filled so that a reset which skips one of them shows up below.
    writeSlot(root, "root page");

    LogCapture log;
    // Nothing is returned although current and the root page were both valid a moment ago: the
    // reset comes before the selection.
    EXPECT_FALSE(HotUpdate::pageForLaunch());
    EXPECT_EQ(log.hotUpdateLines(),
              std::vector<std::string>{std::string("[hot-update] App 升到 build ") +
                                       LUMO_BUILD_NUMBER + "，旧页面缓存已清空"});
    // The reset has to record the running build, or the next start would reset again and throw
    // away a page downloaded in between.
    EXPECT_EQ(UserDefaults::string(HotUpdate::bundleBuildKey), std::string(LUMO_BUILD_NUMBER));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / "index.html"));
    EXPECT_FALSE(fs::exists(root / "meta.json"));
    EXPECT_FALSE(fs::exists(root / "current"));
    EXPECT_FALSE(fs::exists(root / "pending"));

    // The next start of the same build selects without resetting.
    writeSlot(root / "current", "downloaded later");
    // A second capture is used so that the reset line logged above is not counted against this
    // start.
    LogCapture again;
    auto page = HotUpdate::pageForLaunch();
    ASSERT_TRUE(page);
    EXPECT_EQ(readFile(*page), "downloaded later");
    EXPECT_TRUE(again.hotUpdateLines().empty());
}

// The recorded build is compared as a whole string. If the running build were 5, the values tried
// would be "50", "5.0", "05" and "5 ", of which a numeric comparison would take several for the
// same build. A lower or higher number makes no difference either: whatever is not equal resets.
TEST_F(StoreTest, AnyOtherRecordedBuildResetsEvenAValidCurrentSlot) {
    ASSERT_EQ(HotUpdate::runningBuild(), LUMO_BUILD_NUMBER);
    const std::string running = HotUpdate::runningBuild();
    for (std::string recorded : {running + "0", running + ".0", "0" + running, running + " ",
                                 std::string(""), std::string("9")}) {
        // If the running build is itself "9", the last entry matches it and would rightly cause no
        // reset, so it is left out.
        if (recorded == running) {
            continue;
        }
        UserDefaults::setString(HotUpdate::bundleBuildKey, recorded);
        fs::path root = store();
        writeSlot(root / "current", "current page");
        writeSlot(root / "pending", "pending page");
        writeSlot(root, "root page");
        LogCapture log;
        EXPECT_FALSE(HotUpdate::pageForLaunch()) << recorded;
        EXPECT_EQ(log.hotUpdateLines().size(), 1u) << recorded;
        // The running build replaces the recorded one each time, which is why the loop sets the
        // key again for every value.
        EXPECT_EQ(UserDefaults::string(HotUpdate::bundleBuildKey), running) << recorded;
        EXPECT_FALSE(fs::exists(root / "current")) << recorded;
        EXPECT_FALSE(fs::exists(root / "pending")) << recorded;
        EXPECT_FALSE(fs::exists(root / "index.html")) << recorded;
        EXPECT_FALSE(fs::exists(root / "meta.json")) << recorded;
    }
}

// With the build unchanged, pageForLaunch() tries current, then the root page, and otherwise
// returns nothing. A valid pending page is passed over even when it is the only one; it has to go
// through promotePending() first.
TEST_F(StoreTest, SameBuildSelectsCurrentThenRootPageNeverPending) {
    fs::path root = store();
    struct Case {
        const char* name;
        std::optional<std::string> current;  // consistent slot with this page
        bool currentBroken;                  // current record names other bytes
        std::optional<std::string> rootPage; // consistent root page
        std::optional<std::string> pending;  // consistent pending slot
        std::optional<std::string> expected; // page bytes loaded, none: resource page
    } cases[] = {
        {"current wins over pending", "current", false, "root", "pending", "current"},
        {"broken current falls back to root", "current", true, "root", "pending", "root"},
        {"no current, root", std::nullopt, false, "root", std::nullopt, "root"},
        {"nothing valid", "current", true, std::nullopt, "pending", std::nullopt},
        {"only pending", std::nullopt, false, std::nullopt, "pending", std::nullopt},
    };
    for (auto& c : cases) {
        // Each case starts from a clean store, as the slots written for the case before would
        // otherwise still be found.
        resetToSameBuild();
        root = store();
        if (c.current) {
            // A broken slot has its page in place, but its record holds the digest of the page
            // with "!" added, so only the digest check can reject it.
            writeSlot(root / "current", *c.current,
                      c.currentBroken ? recordFor(*c.current + "!") : recordFor(*c.current));
        }
        if (c.rootPage) {
            writeSlot(root, *c.rootPage);
        }
        if (c.pending) {
            writeSlot(root / "pending", *c.pending);
        }
        LogCapture log;
        auto page = HotUpdate::pageForLaunch();
        // An empty optional stands for no page returned, so the cases without a valid slot compare
        // empty with empty.
        EXPECT_EQ(page ? readFile(*page) : std::nullopt, c.expected) << c.name;
        EXPECT_TRUE(log.hotUpdateLines().empty()) << c.name;
        // Selection changes nothing.
        if (c.pending) {
            EXPECT_TRUE(HotUpdate::readSlot(root / "pending")) << c.name;
        }
    }
}

// Promotion is refused first because there is no pending slot and then because the pending record
// names other bytes.
TEST_F(StoreTest, PromotionWithoutAValidPendingPageDoesNothing) {
    fs::path root = store();
    writeSlot(root / "current", "current page");
    EXPECT_FALSE(HotUpdate::promotePending());
    writeSlot(root / "pending", "pending page", recordFor("something else"));
    LogCapture log;
    EXPECT_FALSE(HotUpdate::promotePending());
    EXPECT_TRUE(log.hotUpdateLines().empty());
    // A refused promotion leaves both slots as they were. If current were cleared before the
    // pending slot was checked, a bad download would cost the user the working page.
    EXPECT_EQ(readFile(root / "current/index.html"), "current page");
    EXPECT_EQ(readFile(root / "pending/index.html"), "pending page");
}

// Promotion does not need an existing current slot. It returns the path of the page at its new
// place, and the record moves along with it, so the version label can be read from there.
TEST_F(StoreTest, PromotionIntoAnEmptyStoreCreatesCurrent) {
    fs::path root = store();
    writeSlot(root / "pending", "new page", recordFor("new page", "3.0"));
    auto promoted = HotUpdate::promotePending();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(*promoted, root / "current/index.html");
    EXPECT_EQ(readFile(*promoted), "new page");
    EXPECT_FALSE(fs::exists(root / "pending"));
    EXPECT_EQ(HotUpdate::version(*promoted), "3.0");
    // pageForLaunch() picks the promoted page without a reset, since promotion does not touch the
    // recorded build.
    auto launch = HotUpdate::pageForLaunch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(readFile(*launch), "new page");
}

TEST_F(StoreTest, PromotionReplacesCurrentAndCopiesTheRecordByteForByte) {
    fs::path root = store();
    writeSlot(root / "current", "old page", recordFor("old page", "1.0"));
    // A record as some other writer might have formatted it: kept exactly.
    std::string record = "{ \"size\": 1, \"extra\": [1,2],\n \"sha256\": \"" +
                         Sha256::hex(std::string("new page")) + "\", \"version\": \"2.0\" }";
    // The record says size 1 although "new page" has 8 bytes. Size plays no part in validity, so
    // the slot is promoted all the same.
    writeSlot(root / "pending", "new page", record);
    auto promoted = HotUpdate::promotePending();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(readFile(root / "current/index.html"), "new page");
    // The record is compared as text because parsing it and writing it out again would change its
    // spacing and line break.
    EXPECT_EQ(readFile(root / "current/meta.json"), record);
    EXPECT_FALSE(fs::exists(root / "pending"));
    // Nothing but the slot's two files is left behind.
    std::vector<std::string> entries;
    for (auto& e : fs::directory_iterator(root)) {
        entries.push_back(e.path().filename().string());
    }
    // An exact match also rules out temporary or backup folders left in the store by the swap.
    EXPECT_EQ(entries, std::vector<std::string>{"current"});
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(root / "current")) {
        files.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"index.html", "meta.json"}));
    auto launch = HotUpdate::pageForLaunch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(readFile(*launch), "new page");
}
