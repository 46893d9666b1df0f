// The web process dying under the shell: the page comes back once with one alert, the work it had
// open ends as a failure, and a page that keeps dying makes way for the resource page.
#include "ShellProcess.h"
#include "TestSupport.h"
#include "hotupdate/HotUpdate.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Sha256.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

const char* recordingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title>
<script>
window.__masks = [];
window.__lumoMaskResult = function () { window.__masks.push(Array.prototype.slice.call(arguments)); };
</script></head><body>%s</body></html>)";

std::string page(const std::string& title) {
    std::string s = recordingPage;
    s.replace(s.find("%s"), 2, title);
    s.replace(s.find("%s"), 2, title);
    return s;
}

std::string fileUri(const fs::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = uri ? uri : "";
    g_free(uri);
    return s;
}

// The WebKit web processes below the shell's process.
std::vector<int> webProcesses(int shellPid) {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        name[pid] = line.substr(open + 1, close - open - 1);
        parent[pid] = std::atoi(line.c_str() + close + 4);
    }
    std::vector<int> found;
    for (const auto& [pid, comm] : name) {
        if (comm.rfind("WebKitWebProces", 0) != 0) {
            continue;
        }
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == shellPid) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

class CrashRecoveryE2E : public ::testing::Test {
protected:
    void start(ShellOptions options = {}) {
        if (options.resources.empty()) {
            resources = pageFolder(page("resource"));
            options.resources = resources;
        }
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
        auto ready = shell.events("ready");
        ASSERT_FALSE(ready.empty());
        pid = ready[0].data["pid"].get<int>();
    }

    // Kills the page's web process as a crash would and waits for what the shell shows.
    std::optional<ShellEvent> crash() {
        std::vector<int> victims;
        for (int i = 0; i < 100 && victims.empty(); ++i) {
            victims = webProcesses(pid);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(victims.empty()) << "no web process below " << pid;
        for (int v : victims) {
            ::kill(v, SIGKILL);
        }
        return shell.waitForEvent("alert", {}, 20s);
    }

    std::optional<std::string> title() {
        auto r = shell.eval("document.title");
        return r.value && r.value->is_string() ? std::optional(r.value->get<std::string>())
                                               : std::nullopt;
    }

    fs::path resources;
    ShellProcess shell;
    int pid = 0;
};

TEST_F(CrashRecoveryE2E, ThePageComesBackOnceAndItsOpenWorkEndsAsAFailure) {
    start();
    std::string url = shell.state()["url"];
    // A save in progress and a Live Photo cover still streaming when the page dies.
    ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", "half.png"}, {"mime", "image/png"}}));
    ASSERT_TRUE(shell.post({{"op", "chunk"}, {"b64", "iVBORw0KGgo="}}));
    ASSERT_TRUE(shell.post({{"op", "liveBegin"}, {"kind", "photo"}, {"name", "cover.jpg"}}));
    ASSERT_TRUE(shell.post({{"op", "liveChunk"}, {"kind", "photo"}, {"b64", "/9j/4AAQ"}}));
    ASSERT_TRUE(shell.eval("1").ok());
    // The stream is on disk under a hidden name; nothing has its name before its end.
    fs::path saves = shell.home() / "Documents" / "Lumo";
    fs::path half = saves / "half.png";
    auto entries = [&] {
        return std::distance(fs::directory_iterator(saves), fs::directory_iterator());
    };
    ASSERT_EQ(entries(), 1);
    EXPECT_FALSE(fs::exists(half));

    auto alert = crash();
    ASSERT_TRUE(alert) << shell.stderrText();
    EXPECT_EQ(alert->data["title"], "页面已停止运行");
    EXPECT_EQ(alert->data["message"], "页面意外停止，已重新加载。未完成的保存和导出已取消。");
    auto loaded = shell.waitForEvent(
        "loaded", [&](const JsonValue& e) { return e["url"] == url; }, 20s);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(shell.answerAlert("好"));
    EXPECT_EQ(title(), "resource");

    // The half-written save is gone and nothing was offered or reported as done.
    EXPECT_FALSE(fs::exists(half));
    EXPECT_EQ(entries(), 0);
    EXPECT_TRUE(shell.events("notice").empty());
    EXPECT_TRUE(shell.events("haptic").empty());
    // The stream that was open belongs to the dead page: its end now saves nothing.
    ASSERT_TRUE(shell.post({{"op", "end"}}));
    ASSERT_TRUE(shell.post({{"op", "liveEnd"}, {"kind", "photo"}}));
    ASSERT_TRUE(shell.eval("1").ok());
    EXPECT_TRUE(shell.events("notice").empty());
    EXPECT_EQ(shell.events("alert").size(), 1u);

    // The reloaded page works: a save goes through.
    ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", "after.txt"}, {"mime", "text/plain"}}));
    ASSERT_TRUE(shell.post({{"op", "chunk"}, {"b64", "b2s="}}));
    ASSERT_TRUE(shell.post({{"op", "end"}}));
    ASSERT_TRUE(shell.waitForEvent("notice"));
    EXPECT_EQ(Files::read(shell.home() / "Documents" / "Lumo" / "after.txt"), "ok");
}

TEST_F(CrashRecoveryE2E, AResourcePageThatKeepsDyingIsNotReloadedInALoop) {
    start();
    auto first = crash();
    ASSERT_TRUE(first);
    ASSERT_TRUE(shell.waitForEvent("loaded", {}, 20s));
    ASSERT_TRUE(shell.answerAlert("好"));
    // Dead again at once: nothing else to fall back to, so no further reload.
    auto second = crash();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data["message"], "页面无法运行。请关闭 Lumo 后重新打开。");
    ASSERT_TRUE(shell.answerAlert("好"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shell.events("loaded").size(), 2u); // the start and the one reload
}

TEST_F(CrashRecoveryE2E, AHotUpdatePageThatKeepsDyingIsSetAside) {
    // A home whose update store holds a current page that this build recorded.
    auto home = test::makeTempDir("home");
    fs::path store = home / ".local/share/lumo/LumoPage";
    fs::create_directories(store / "current");
    std::string updated = page("updated");
    ASSERT_TRUE(Files::writeAtomically(store / "current/index.html", updated));
    std::string digest = *Sha256::hexOfFile(store / "current/index.html");
    std::string record =
        JsonValue({{"version", "2.0"}, {"sha256", digest}, {"size", updated.size()}}).dump();
    ASSERT_TRUE(Files::writeAtomically(store / "current/meta.json", record));
    fs::create_directories(home / ".config/lumo");
    ASSERT_TRUE(
        Files::writeAtomically(home / ".config/lumo/defaults.ini",
                               "[defaults]\nLumoBundleBuild=" + HotUpdate::runningBuild() + "\n"));
    ShellOptions options;
    options.home = home;
    resources = pageFolder(page("resource"));
    options.resources = resources;
    start(options);
    ASSERT_EQ(title(), "updated") << shell.stderrText();

    ASSERT_TRUE(crash());
    ASSERT_TRUE(shell.waitForEvent("loaded", {}, 20s));
    ASSERT_TRUE(shell.answerAlert("好"));
    EXPECT_EQ(title(), "updated");
    auto second = crash();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data["message"], "页面接连停止运行，已改为加载内置页面。");
    ASSERT_TRUE(shell.waitForEvent(
        "loaded", [&](const JsonValue& e) { return e["url"] == fileUri(resources / "index.html"); },
        20s));
    ASSERT_TRUE(shell.answerAlert("好"));
    EXPECT_EQ(title(), "resource");
    EXPECT_EQ(shell.state()["loadedPageSHA"], *Sha256::hexOfFile(resources / "index.html"));

    // The store starts from the resource page now and keeps the failed page's record.
    EXPECT_FALSE(fs::exists(store / "current"));
    EXPECT_EQ(Files::read(store / "set-aside" / (digest + ".json")), record);
    shell.stop();
    ShellProcess next;
    ASSERT_TRUE(next.start(options)) << next.stderrText();
    EXPECT_EQ(next.eval("document.title").value, "resource");
}

} // namespace
