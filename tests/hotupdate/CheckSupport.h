#pragma once
// Running one update check to its end, and publishing with lumo-tool into the HTTPS test server.

#include "StoreFixtures.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "hotupdate/Store.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

struct CheckOutcome {
    bool finished = false;
    int completions = 0;
    std::string label;
    bool onMainThread = false;
};

// Runs one check, iterating the main loop until it has ended.
inline CheckOutcome runCheckToItsEnd() {
    auto outcome = std::make_shared<CheckOutcome>();
    HotUpdate::detail::runCheck(
        [outcome](std::string label) {
            outcome->completions++;
            outcome->label = label;
            outcome->onMainThread = MainQueue::isMainThread();
        },
        [outcome] { outcome->finished = true; });
    EXPECT_TRUE(runMainLoopUntil([&] { return outcome->finished; }, std::chrono::seconds(30)));
    return *outcome;
}

// Publishes page as version into the server's "app" folder with lumo-tool, signed with key if any.
inline void publishWithTool(const std::string& page, const std::string& version,
                            const std::optional<std::filesystem::path>& key) {
    auto file = makeTempDir("page") / "index.html";
    writeFile(file, page);
    std::vector<std::string> argv = {
        LUMO_TOOL,   "hot-update", "publish", file.string(),
        "--version", version,      "--out",   (TestServer::shared().root() / "app").string()};
    if (key) {
        argv.push_back("--sign");
        argv.push_back(key->string());
    }
    auto r = runCommand(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

} // namespace lumo::test
