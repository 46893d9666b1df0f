// The update store as people and scripts see it.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "hotupdate/HotUpdate.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Sha256.h"
#include "platform/UserDefaults.h"

#include <cstdio>
#include <filesystem>

namespace {
namespace fs = std::filesystem;

// One line per slot: state (valid, invalid or absent), version label and the page's digest; an
// invalid slot also shows the digest its record claims.
void printSlot(const char* name, const fs::path& dir) {
    std::error_code ec;
    bool hasPage = fs::exists(dir / "index.html", ec);
    bool hasRecord = fs::exists(dir / "meta.json", ec);
    if (!hasPage && !hasRecord) {
        std::printf("%-8s absent\n", name);
        return;
    }
    bool valid = lumo::HotUpdate::readSlot(dir).has_value();
    std::string label = lumo::HotUpdate::version(dir / "index.html");
    std::string digest = lumo::Sha256::hexOfFile(dir / "index.html").value_or("-");
    std::printf("%-8s %-8s version \"%s\" sha256 %s", name, valid ? "valid" : "invalid",
                label.c_str(), digest.c_str());
    if (!valid) {
        auto record = lumo::Files::read(dir / "meta.json", 1 << 20);
        std::string claimed =
            record ? lumo::Json::text(lumo::JsonValue::parse(*record, nullptr, false), "sha256")
                         .value_or("-")
                   : "-";
        std::printf(" (record: %s)", claimed.c_str());
    }
    std::printf("\n");
}

int status() {
    auto root = lumo::HotUpdate::rootDir();
    if (!root) {
        return lumo::tool::fail("no application-support directory, so no update store");
    }
    std::printf("store    %s\n", root->c_str());
    auto recorded = lumo::UserDefaults::string(lumo::HotUpdate::bundleBuildKey);
    std::string recordedText = recorded ? "\"" + *recorded + "\"" : "none";
    std::printf("build    running \"%s\", recorded %s\n", lumo::HotUpdate::runningBuild().c_str(),
                recordedText.c_str());
    printSlot("root", *root);
    printSlot("current", *root / "current");
    printSlot("pending", *root / "pending");
    return 0;
}

const char* hotUpdateUsage =
    "hot-update status\n\n"
    "status prints the update store: its folder, the running and the recorded build, and for each\n"
    "slot (root, current, pending) whether it holds a valid page, its version and digest.";

} // namespace

LUMO_TOOL_COMMAND("hot-update", hotUpdateUsage, [](const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0] != "status") {
        return lumo::tool::usageError(hotUpdateUsage);
    }
    return status();
});
