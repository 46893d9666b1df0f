// A process ended at any step of a download or of a promotion leaves a store from which the next
// start loads the old page or the new one, each with its own record. The steps are ended for real
// (_exit in a child process at a named fault point).
#include "StoreFixtures.h"
#include "Subprocess.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "hotupdate/Store.h"
#include "platform/Paths.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

const std::string resourcePage = "<html>resource page</html>";
constexpr int crashedExit = 86;

struct Env {
    std::string name;
    std::string value;
};

// Runs the helper with this process's environment plus extra; its exit status.
int runHelper(const std::string& operation, const std::vector<Env>& extra,
              std::string* errText = nullptr) {
    test::SpawnOptions options;
    options.argv = {HOTUPDATE_HELPER, operation};
    for (auto& e : extra) {
        options.env.emplace_back(e.name, e.value);
    }
    options.captureOutput = true;
    std::string failure;
    auto helper = test::Subprocess::spawn(options, &failure);
    if (!helper) {
        ADD_FAILURE() << failure;
        return -1;
    }
    std::string out, err;
    int status = helper->communicate(out, err);
    if (errText) {
        *errText = err;
    }
    return status;
}

// What a start would load now: the stored page (checked against its record independently of the
// store's own test) or else the resource page.
std::string pageLoadedAtStart() {
    auto page = HotUpdate::pageForLaunch();
    if (!page) {
        return resourcePage;
    }
    auto bytes = readFile(*page);
    auto record = readFile(page->parent_path() / "meta.json");
    EXPECT_TRUE(bytes && record) << *page;
    if (!bytes || !record) {
        return "<unreadable>";
    }
    EXPECT_EQ(JsonValue::parse(*record).value("sha256", ""), Sha256::hex(*bytes)) << *page;
    return *bytes;
}

// The pending page as the offer and the promotion would take it: whole, with its own record.
std::optional<std::string> stagedPage(const fs::path& root) {
    auto slot = HotUpdate::detail::loadSlot(root / "pending");
    return slot ? std::optional<std::string>(slot->page) : std::nullopt;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetToSameBuild();
        fs::path resources = makeTempDir("resources");
        writeFile(resources / "index.html", resourcePage);
        ::setenv("LUMO_RESOURCE_DIR", resources.c_str(), 1);
    }
};

} // namespace

TEST_F(CrashTest, PromotionEndedAtAnyStepLeavesTheOldPageOrTheNewOne) {
    struct Step {
        const char* name;
        bool newPageAfter; // whether the new page is current once the process ended there
    };
    const std::vector<Step> exchangeSteps = {{"promote.staged-page", false},
                                             {"promote.staged-record", false},
                                             {"promote.installed", true},
                                             {"promote.cleaned", true},
                                             {"promote.done", true}};
    std::vector<Step> renameSteps = exchangeSteps;
    renameSteps.insert(renameSteps.begin() + 2, {"promote.moved-aside", false});
    struct Before {
        const char* name;
        std::optional<std::string> current;
        std::optional<std::string> rootPage;
    } befores[] = {{"current slot", "old current page", "root page"},
                   {"root page only", std::nullopt, "root page"},
                   {"empty store", std::nullopt, std::nullopt}};
    const std::string newPage = "<html>new page</html>";

    for (bool exchange : {true, false}) {
        for (auto& before : befores) {
            for (auto& step : exchange ? exchangeSteps : renameSteps) {
                std::string what = std::string(exchange ? "exchange, " : "rename, ") + before.name +
                                   ", " + step.name;
                SetUp();
                fs::path root = store();
                if (before.current) {
                    writeSlot(root / "current", *before.current);
                }
                if (before.rootPage) {
                    writeSlot(root, *before.rootPage);
                }
                writeSlot(root / "pending", newPage, recordFor(newPage, "2.0"));
                const std::string oldPage = pageLoadedAtStart();

                std::string faults = step.name;
                if (!exchange) {
                    faults += ",no-exchange";
                }
                int exit = runHelper("promote", {{"LUMO_HOT_UPDATE_FAULT", faults}});
                // Without a current slot there is nothing to move aside: that step is not reached.
                bool reached = before.current || std::string(step.name) != "promote.moved-aside";
                EXPECT_EQ(exit, reached ? crashedExit : 0) << what;

                std::string loaded = pageLoadedAtStart();
                EXPECT_EQ(loaded, step.newPageAfter || !reached ? newPage : oldPage) << what;

                // The user can promote again (when the pending page is still there) and ends up
                // with the new page and a clean store.
                if (HotUpdate::readSlot(root / "pending")) {
                    EXPECT_EQ(runHelper("promote", {}), 0) << what;
                }
                EXPECT_EQ(pageLoadedAtStart(), newPage) << what;
                EXPECT_EQ(readFile(root / "current/meta.json"), recordFor(newPage, "2.0")) << what;
                std::vector<std::string> expected = {"current"};
                if (before.rootPage) {
                    expected = {"current", "index.html", "meta.json"};
                }
                EXPECT_EQ(entries(root), expected) << what;
                EXPECT_EQ(entries(root / "current"),
                          (std::vector<std::string>{"index.html", "meta.json"}))
                    << what;
            }
        }
    }
}

TEST_F(CrashTest, BuildResetEndedBeforeRecordingTheBuildIsDoneAgain) {
    UserDefaults::setString(HotUpdate::bundleBuildKey, HotUpdate::runningBuild() + ".old");
    fs::path root = store();
    writeSlot(root / "current", "page of the old build");
    writeSlot(root / "pending", "pending of the old build");
    EXPECT_EQ(runHelper("launch", {{"LUMO_HOT_UPDATE_FAULT", "reset.cleared"}}), crashedExit);
    // Nothing of the old build can run in this one, and the next start resets again.
    EXPECT_FALSE(fs::exists(root / "current"));
    EXPECT_FALSE(fs::exists(root / "pending"));
    LogCapture log;
    EXPECT_FALSE(HotUpdate::pageForLaunch());
    EXPECT_EQ(log.hotUpdateLines().size(), 1u);
    EXPECT_EQ(UserDefaults::string(HotUpdate::bundleBuildKey), HotUpdate::runningBuild());
}

TEST_F(CrashTest, NextPromotionClearsScratchOfAnEndedOne) {
    fs::path root = store();
    writeSlot(root / "current", "old page");
    writeSlot(root / "pending", "page two");
    EXPECT_EQ(runHelper("promote", {{"LUMO_HOT_UPDATE_FAULT", "promote.installed"}}), crashedExit);
    EXPECT_TRUE(fs::exists(root / "current.tmp"));
    writeSlot(root / "pending", "page three");
    ASSERT_TRUE(HotUpdate::promotePending());
    EXPECT_EQ(entries(root), std::vector<std::string>{"current"});
    EXPECT_EQ(pageLoadedAtStart(), "page three");
}

TEST_F(CrashTest, DownloadEndedAtAnyStepNeverChangesWhatStartsOrPairsAPageWithAnotherRecord) {
    TestServer& server = TestServer::shared();
    const std::string newPage = "<html>published</html>";
    server.put("crash/web/index.html", newPage);
    server.put("crash/web/hot-update.json",
               JsonValue{{"sha256", Sha256::hex(newPage)}, {"version", "5"}}.dump());
    const std::vector<Env> env = {{"LUMO_HOT_UPDATE_BASE_URL", server.url("crash")},
                                  {"LUMO_HOT_UPDATE_CA_FILE", server.caFile().string()}};
    struct Step {
        const char* name;
        bool stagedAfter; // the pending slot holds the new page, whole
    } steps[] = {{"download.verified", false},
                 {"download.page-written", false},
                 {"download.record-written", true}};

    for (bool olderPending : {false, true}) {
        for (auto& step : steps) {
            std::string what = std::string(olderPending ? "older pending, " : "") + step.name;
            SetUp();
            fs::path root = store();
            writeSlot(root / "current", "old current page");
            if (olderPending) {
                writeSlot(root / "pending", "older pending page");
            }
            auto withFault = env;
            withFault.push_back({"LUMO_HOT_UPDATE_FAULT", step.name});
            EXPECT_EQ(runHelper("check", withFault), crashedExit) << what;

            EXPECT_EQ(pageLoadedAtStart(), "old current page") << what;
            // What an offer would find and promote: a whole page with its own record, or nothing.
            auto pending = stagedPage(root);
            if (step.stagedAfter) {
                EXPECT_EQ(pending, newPage) << what;
            } else if (olderPending && std::string(step.name) == "download.verified") {
                EXPECT_EQ(pending, "older pending page") << what;
            } else {
                EXPECT_EQ(pending, std::nullopt) << what;
            }

            // The next start's check completes the staging, and the page can be promoted.
            EXPECT_EQ(runHelper("check", env), 0) << what;
            EXPECT_EQ(stagedPage(root), newPage) << what;
            auto promoted = HotUpdate::promotePending();
            ASSERT_TRUE(promoted) << what;
            EXPECT_EQ(pageLoadedAtStart(), newPage) << what;
        }
    }
}

TEST_F(CrashTest, ServerWhoseCertificateIsNotTrustedIsNeverAsked) {
    TestServer& server = TestServer::shared();
    const std::string page = "<html>untrusted</html>";
    server.put("untrusted/web/index.html", page);
    server.put("untrusted/web/hot-update.json", JsonValue{{"sha256", Sha256::hex(page)}}.dump());
    size_t before = server.requests().size();
    // No extra certificate authority: the self-signed server is not trusted.
    EXPECT_EQ(runHelper("check", {{"LUMO_HOT_UPDATE_BASE_URL", server.url("untrusted")},
                                  {"LUMO_HOT_UPDATE_CA_FILE", ""}}),
              3);
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_FALSE(fs::exists(store() / "pending"));
    // The same check trusting the server's certificate stages the page.
    EXPECT_EQ(runHelper("check", {{"LUMO_HOT_UPDATE_BASE_URL", server.url("untrusted")},
                                  {"LUMO_HOT_UPDATE_CA_FILE", server.caFile().string()}}),
              0);
    EXPECT_EQ(readFile(store() / "pending/index.html"), page);
}

TEST_F(CrashTest, PromotionThatCannotWriteIsLoggedAndChangesNothing) {
    fs::path root = store();
    writeSlot(root / "current", "old page");
    writeSlot(root / "pending", "new page");
    std::string err;
    EXPECT_EQ(runHelper("promote",
                        {{"LUMO_HOT_UPDATE_FAULT", "write-fails"}, {"LC_ALL", "C.UTF-8"}}, &err),
              1);
    EXPECT_NE(err.find("[hot-update] 转正失败：cannot write index.html in " +
                       (root / "current.tmp").string() + ": injected failure"),
              std::string::npos)
        << err;
    EXPECT_EQ(pageLoadedAtStart(), "old page");
    EXPECT_TRUE(HotUpdate::readSlot(root / "pending"));
    EXPECT_EQ(entries(root), (std::vector<std::string>{"current", "pending"}));
}
