// The update offer in the real shell: a staged page offered about 2 s after start, "立即加载"
// promoting it and reloading the web view, "稍后提醒" leaving everything as it was, and a page
// published on an HTTPS server downloaded, staged and offered in one run.
#include "ShellProcess.h"
#include "StoreFixtures.h"
#include "TestServer.h"
#include "TestSupport.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace lumo;
using namespace lumo::e2e;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

const std::string resourcePage =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>resource</title></head></html>)";

std::string publishedPage(const std::string& label) {
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>published )" + label +
           "</title></head></html>";
}

std::string offerMessage(const std::string& label) {
    return "已下载 " + label +
           "，是否立即加载？\n现在加载会重开当前页面；选“稍后提醒”则保持现状，下次启动再问你。";
}

const JsonValue offerActions = JsonValue::array(
    {{{"title", "立即加载"}, {"style", "default"}}, {{"title", "稍后提醒"}, {"style", "cancel"}}});

std::string fileUri(const fs::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = uri ? uri : "";
    g_free(uri);
    return s;
}

class OfferE2E : public ::testing::Test {
protected:
    void SetUp() override {
        resources_ = makeTempDir("resources");
        writeFile(resources_ / "index.html", resourcePage);
        home_ = makeTempDir("shell-home");
    }

    bool start(std::vector<std::pair<std::string, std::string>> env = {}) {
        ShellOptions options;
        options.resources = resources_;
        options.home = home_;
        options.env = std::move(env);
        started_ = std::chrono::steady_clock::now();
        bool ok = shell_.start(options);
        loaded_ = std::chrono::steady_clock::now();
        EXPECT_TRUE(ok) << shell_.stderrText();
        return ok;
    }

    // The shell's own update store (its home is not this test's).
    fs::path shellStore() const { return home_ / ".local/share/lumo/LumoPage"; }

    // A first start records the build (and empties the store), as after installation.
    void installed() {
        ASSERT_TRUE(start());
        shell_.stop();
    }

    std::string text(const std::string& script) {
        auto r = shell_.eval(script);
        EXPECT_TRUE(r.ok()) << script << ": " << r.error.value_or("");
        return r.value && r.value->is_string() ? r.value->get<std::string>() : "";
    }

    double secondsSinceStart() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    fs::path resources_;
    fs::path home_;
    ShellProcess shell_;
    std::chrono::steady_clock::time_point started_;
    // When start() returned: the view had loaded before, so its delayed offer is due by 2 s later.
    std::chrono::steady_clock::time_point loaded_;
};

} // namespace

TEST_F(OfferE2E, StagedPageIsOfferedAfterStartAndLoadNowPromotesAndReloads) {
    installed();
    const std::string page = publishedPage("2.0");
    writeSlot(shellStore() / "pending", page, recordFor(page, "2.0"));

    ASSERT_TRUE(start());
    auto alert = shell_.waitForEvent("alert");
    ASSERT_TRUE(alert) << shell_.stderrText();
    // Offered by the delayed call, not at once (the start itself counts towards the 2 s).
    EXPECT_GE(secondsSinceStart(), 1.9);
    EXPECT_EQ(alert->data["title"], "发现新版本页面");
    EXPECT_EQ(alert->data["message"], offerMessage("2.0"));
    EXPECT_EQ(alert->data["actions"], offerActions);
    auto state = shell_.state();
    EXPECT_EQ(state["url"], fileUri(resources_ / "index.html"));
    EXPECT_EQ(state["loadedPageSHA"], Sha256::hex(resourcePage));

    ASSERT_TRUE(shell_.answerAlert("立即加载"));
    const std::string current = fileUri(shellStore() / "current/index.html");
    ASSERT_TRUE(shell_.waitForEvent("loaded", [&](const JsonValue& e) {
        return e["url"] == current;
    })) << shell_.stderrText();
    EXPECT_EQ(text("document.title"), "published 2.0");
    state = shell_.state();
    EXPECT_EQ(state["url"], current);
    EXPECT_EQ(state["loadedPageSHA"], Sha256::hex(page));
    EXPECT_EQ(readFile(shellStore() / "current/index.html"), page);
    EXPECT_EQ(readFile(shellStore() / "current/meta.json"), recordFor(page, "2.0"));
    EXPECT_FALSE(fs::exists(shellStore() / "pending"));
    shell_.stop();

    // The next start loads the promoted page and has nothing to offer.
    ASSERT_TRUE(start());
    state = shell_.state();
    EXPECT_EQ(state["url"], current);
    EXPECT_EQ(state["loadedPageSHA"], Sha256::hex(page));
    EXPECT_FALSE(shell_.waitForEvent("alert", {}, std::chrono::seconds(3)));
}

TEST_F(OfferE2E, RemindLaterLeavesEverythingAndAsksAgainAtTheNextStart) {
    installed();
    const std::string page = publishedPage("nameless");
    // A record without a version label: the offer names it "新页面".
    const std::string record =
        JsonValue{{"sha256", Sha256::hex(page)}, {"size", page.size()}}.dump();
    writeSlot(shellStore() / "pending", page, record);

    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(start());
        auto alert = shell_.waitForEvent("alert");
        ASSERT_TRUE(alert) << "run " << run;
        EXPECT_GE(secondsSinceStart(), 1.9);
        EXPECT_EQ(alert->data["message"], offerMessage("新页面"));
        ASSERT_TRUE(shell_.answerAlert("稍后提醒"));
        auto state = shell_.state();
        EXPECT_EQ(state["presenting"], false);
        EXPECT_EQ(state["url"], fileUri(resources_ / "index.html"));
        EXPECT_EQ(state["loadedPageSHA"], Sha256::hex(resourcePage));
        EXPECT_EQ(text("document.title"), "resource");
        EXPECT_EQ(readFile(shellStore() / "pending/index.html"), page);
        EXPECT_EQ(readFile(shellStore() / "pending/meta.json"), record);
        EXPECT_FALSE(fs::exists(shellStore() / "current"));
        EXPECT_EQ(shell_.events("alert").size(), 1u);
        shell_.stop();
    }
}

TEST_F(OfferE2E, PagePublishedOnTheServerIsDownloadedAndOfferedOnce) {
    TestServer& server = TestServer::shared();
    const std::string page = publishedPage("3.0");
    const std::string base = "e2e-" + fs::path(home_).filename().string();
    server.put(base + "/web/index.html", page);
    server.put(base + "/web/hot-update.json",
               JsonValue{{"sha256", Sha256::hex(page)}, {"version", "3.0"}}.dump());

    // A fresh installation: the first start resets the store, then checks, downloads and offers.
    ASSERT_TRUE(start({{"LUMO_HOT_UPDATE_BASE_URL", server.url(base)},
                       {"LUMO_HOT_UPDATE_CA_FILE", server.caFile().string()}}));
    auto alert = shell_.waitForEvent("alert", {}, std::chrono::seconds(30));
    ASSERT_TRUE(alert) << shell_.stderrText();
    EXPECT_EQ(alert->data["message"], offerMessage("3.0"));
    EXPECT_TRUE(shell_.waitForEvent("log", [](const JsonValue& e) {
        return e["line"] == "[hot-update] 已下载 3.0，等待用户确认";
    }));
    // Once both triggers (the delayed call and the check's completion) have fired: one alert.
    auto settled = std::max(loaded_ + std::chrono::milliseconds(2500),
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    while (std::chrono::steady_clock::now() < settled) {
        EXPECT_FALSE(shell_.waitForEvent("alert", {}, std::chrono::milliseconds(200)));
    }
    EXPECT_EQ(shell_.events("alert").size(), 1u);

    ASSERT_TRUE(shell_.answerAlert("立即加载"));
    const std::string current = fileUri(shellStore() / "current/index.html");
    ASSERT_TRUE(
        shell_.waitForEvent("loaded", [&](const JsonValue& e) { return e["url"] == current; }));
    EXPECT_EQ(text("document.title"), "published 3.0");
    EXPECT_EQ(shell_.state()["loadedPageSHA"], Sha256::hex(page));
    shell_.stop();
}

TEST_F(OfferE2E, QuittingAtAnyPointOfACheckEndsCleanly) {
    TestServer& server = TestServer::shared();
    const std::string page = publishedPage("4.0");
    const std::string base = "quit-" + fs::path(home_).filename().string();
    // A slow manifest and a slow, large page: quits land before the manifest's answer, during
    // the page's transfer and after it.
    server.put(base + "/web/index.html", page);
    server.serve(base + "/web/index.html", {{"delay", 0.3}, {"pad", {" ", 4 << 20}}});
    const std::string padded = page + std::string(4 << 20, ' ');
    server.put(base + "/web/hot-update.json",
               JsonValue{{"sha256", Sha256::hex(padded)}, {"version", "4.0"}}.dump());
    server.serve(base + "/web/hot-update.json", {{"delay", 0.2}});
    installed();
    for (int delay : {0, 30, 80, 150, 220, 300, 400, 550, 700, 1000}) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(start({{"LUMO_HOT_UPDATE_BASE_URL", server.url(base)},
                           {"LUMO_HOT_UPDATE_CA_FILE", server.caFile().string()}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        EXPECT_EQ(shell_.stop(), 0) << shell_.stderrText();
    }
}

TEST_F(OfferE2E, AStoredPageThatDoesNotComeUpIsSetAsideAndItsMendReachesThePerson) {
    auto plain = ServerProcess::python();
    ASSERT_TRUE(plain) << "loopback server did not start";
    struct Case {
        const char* name;
        std::string page;
    } cases[] = {
        {"a script that never returns", "<script>for (;;) {}</script>"},
        {"a load that never ends", "<img src=\"" + plain->url("/stall") + "\">"},
        {"a script that stops answering once loaded",
         "<script>addEventListener('load', () => setTimeout(() => { for (;;) {} }, "
         "300));</script>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home_ = makeTempDir("shell-home");
        installed();
        const std::string stuck = publishedPage(c.name) + c.page;
        writeSlot(shellStore() / "current", stuck, recordFor(stuck, "5.0"));
        // A mended page is published meanwhile.
        TestServer& server = TestServer::shared();
        const std::string mended = publishedPage("5.1");
        const std::string base = "mend-" + fs::path(home_).filename().string();
        server.put(base + "/web/index.html", mended);
        server.put(base + "/web/hot-update.json",
                   JsonValue{{"sha256", Sha256::hex(mended)}, {"version", "5.1"}}.dump());

        ASSERT_TRUE(start({{"LUMO_HOT_UPDATE_BASE_URL", server.url(base)},
                           {"LUMO_HOT_UPDATE_CA_FILE", server.caFile().string()},
                           {"LUMO_PAGE_LOAD_SECONDS", "3"}}));
        auto alert = shell_.waitForEvent("alert", {}, std::chrono::seconds(30));
        ASSERT_TRUE(alert) << shell_.stderrText();
        for (int offers = 0; alert->data["title"] == "发现新版本页面" && offers < 3; ++offers) {
            // A page that came up before it stopped answering let the check offer the mend
            // first (once for each trigger); declined, it comes again after the page is set aside.
            ASSERT_TRUE(shell_.answerAlert("稍后提醒"));
            alert = shell_.waitForEvent("alert", {}, std::chrono::seconds(30));
            ASSERT_TRUE(alert) << shell_.stderrText();
        }
        EXPECT_EQ(alert->data["title"], "页面没有响应");
        EXPECT_EQ(alert->data["message"], "页面长时间没有响应，已改为加载内置页面。");
        // The resource page is loaded in its place (it may still be on its way).
        for (int i = 0; i < 50 && text("document.title") != "resource"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(text("document.title"), "resource");
        EXPECT_FALSE(fs::exists(shellStore() / "current"));
        EXPECT_TRUE(fs::exists(shellStore() / "set-aside" / (Sha256::hex(stuck) + ".json")));

        // The check did not wait for a load that never came: the mend is staged and offered.
        EXPECT_TRUE(shell_.waitForEvent(
            "log",
            [](const JsonValue& e) { return e["line"] == "[hot-update] 已下载 5.1，等待用户确认"; },
            std::chrono::seconds(30)));
        ASSERT_TRUE(shell_.answerAlert("好"));
        auto offer = shell_.waitForEvent("alert", {}, std::chrono::seconds(30));
        ASSERT_TRUE(offer) << shell_.stderrText();
        EXPECT_EQ(offer->data["message"], offerMessage("5.1"));
        ASSERT_TRUE(shell_.answerAlert("立即加载"));
        const std::string current = fileUri(shellStore() / "current/index.html");
        ASSERT_TRUE(
            shell_.waitForEvent("loaded", [&](const JsonValue& e) { return e["url"] == current; }));
        EXPECT_EQ(text("document.title"), "published 5.1");
        shell_.stop();
    }
}
