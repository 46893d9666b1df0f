#include "HotUpdate.h"

#include "Store.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Sha256.h"
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace lumo::HotUpdate {
namespace fs = std::filesystem;

namespace {

constexpr const char* pageName = "index.html";
constexpr const char* recordName = "meta.json";
// Promotion builds the new current slot here, beside "current", and swaps the two directories.
constexpr const char* stagingName = "current.tmp";
// Where the old current slot waits for a moment when the file system cannot swap directories.
constexpr const char* asideName = "current.old";

std::optional<fs::path> storeChild(const char* name) {
    auto root = rootDir();
    if (!root) {
        return std::nullopt;
    }
    return *root / name;
}

void removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Orders a promotion against the repair of an interrupted one (the update check asks for the launch
// page on its own thread).
std::mutex slotMoves;

// An interrupted promotion on a file system without directory exchange can leave the old slot
// aside with no "current" at all; it goes back so that the next start loads the old page.
void restoreAsideSlot(const fs::path& root) {
    std::lock_guard lock(slotMoves);
    std::error_code ec;
    auto current = root / "current";
    auto aside = root / asideName;
    if (!fs::exists(fs::symlink_status(current, ec)) && fs::is_directory(aside, ec)) {
        if (::rename(aside.c_str(), current.c_str()) == 0) {
            Files::syncDirectory(root);
        }
    }
}

// Puts the complete staged slot in the place of "current" in one step, so that a crash leaves
// either the old slot or the new one there.
Result<> installSlot(const fs::path& root, const fs::path& staging) {
    auto current = root / "current";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(current, ec))) {
        if (::rename(staging.c_str(), current.c_str()) != 0) {
            return Error{systemError("cannot move the new page into place", errno)};
        }
        Files::syncDirectory(root);
        return {};
    }
    bool exchanged = false;
    if (!detail::faultActive("no-exchange")) {
        exchanged =
            ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0;
        if (!exchanged && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            return Error{systemError("cannot swap the new page into place", errno)};
        }
    }
    if (!exchanged) {
        auto aside = root / asideName;
        if (::rename(current.c_str(), aside.c_str()) != 0) {
            return Error{systemError("cannot move the current page aside", errno)};
        }
        Files::syncDirectory(root);
        detail::crashPoint("promote.moved-aside");
        if (::rename(staging.c_str(), current.c_str()) != 0) {
            Error failed{systemError("cannot move the new page into place", errno)};
            ::rename(aside.c_str(), current.c_str());
            return failed;
        }
    }
    Files::syncDirectory(root);
    return {};
}

void promotionFailure(const std::string& description) {
    Log::warning("[hot-update] 转正失败：%@", description);
}

} // namespace

namespace detail {

std::optional<SlotContents> loadSlot(const fs::path& dir) {
    auto page = Files::read(dir / pageName);
    if (!page) {
        return std::nullopt;
    }
    auto record = Files::read(dir / recordName);
    if (!record) {
        return std::nullopt;
    }
    auto recorded = Json::text(JsonValue::parse(*record, nullptr, false), "sha256");
    if (!recorded) {
        return std::nullopt;
    }
    std::string digest = sha256(*page);
    if (digest != *recorded) {
        return std::nullopt;
    }
    return SlotContents{std::move(*page), std::move(*record), std::move(digest)};
}

std::string makeRecord(const std::string& version, const std::string& digest, std::uint64_t size) {
    JsonValue record = {{"version", version}, {"sha256", digest}, {"size", size}};
    return record.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

Result<> replaceFile(const fs::path& path, std::string_view bytes) {
    if (faultActive("write-fails")) {
        return Error{"cannot write " + path.filename().string() + " in " +
                     path.parent_path().string() + ": injected failure"};
    }
    errno = 0;
    if (Files::writeAtomically(path, bytes)) {
        return {};
    }
    int saved = errno;
    std::string error =
        "cannot write " + path.filename().string() + " in " + path.parent_path().string();
    if (saved != 0) {
        error += ": ";
        error += std::strerror(saved);
    }
    return Error{std::move(error)};
}

} // namespace detail

std::optional<fs::path> rootDir() {
    fs::path support = Paths::applicationSupport();
    if (support.empty()) {
        return std::nullopt;
    }
    fs::path root = support / "LumoPage";
    std::error_code ec;
    fs::create_directories(root, ec);
    return root;
}

std::string sha256(std::span<const std::uint8_t> bytes) {
    return Sha256::hex(bytes);
}

std::string sha256(std::string_view bytes) {
    return Sha256::hex(bytes);
}

std::optional<fs::path> readSlot(const fs::path& dir) {
    if (dir.empty() || !detail::loadSlot(dir)) {
        return std::nullopt;
    }
    return dir / pageName;
}

std::string version(const fs::path& dir) {
    std::error_code ec;
    fs::path slot = fs::is_directory(dir, ec) ? dir : dir.parent_path();
    auto record = Files::read(slot / recordName);
    if (!record) {
        return "";
    }
    return Json::text(JsonValue::parse(*record, nullptr, false), "version").value_or("");
}

std::optional<fs::path> currentDir() {
    return storeChild("current");
}

std::optional<fs::path> pendingDir() {
    return storeChild("pending");
}

std::optional<fs::path> pageForLaunch() {
    const std::string running = runningBuild();
    auto recorded = UserDefaults::string(bundleBuildKey);
    if (recorded && *recorded == running) {
        auto root = rootDir();
        if (!root) {
            return std::nullopt;
        }
        restoreAsideSlot(*root);
        if (auto page = readSlot(*root / "current")) {
            return page;
        }
        return readSlot(*root);
    }

    // The build changed (or this is the first start): pages staged for another build of the shell
    // never run in this one. The build is recorded only once the store is empty, so a reset that is
    // interrupted is simply done again at the next start.
    if (auto root = rootDir()) {
        std::error_code ec;
        fs::remove(*root / pageName, ec);
        fs::remove(*root / recordName, ec);
    }
    for (const char* dir : {stagingName, asideName, "current", "pending"}) {
        if (auto path = storeChild(dir)) {
            removeTree(*path);
        }
    }
    detail::crashPoint("reset.cleared");
    UserDefaults::setString(bundleBuildKey, running);
    Log::message("[hot-update] App 升到 build %@，旧页面缓存已清空", running);
    return std::nullopt;
}

std::optional<fs::path> promotePending() {
    auto root = rootDir();
    if (!root) {
        return std::nullopt;
    }
    // Page and record are taken from one consistent reading, so a download replacing the pending
    // slot meanwhile cannot pair one page with another's record.
    auto pending = detail::loadSlot(*root / "pending");
    if (!pending) {
        return std::nullopt;
    }
    restoreAsideSlot(*root);
    std::lock_guard lock(slotMoves);

    // The new slot is built complete beside "current" and then takes its place in one step; the old
    // slot stays whole until then. A crash at any point leaves the old page or the new one current.
    fs::path staging = *root / stagingName;
    removeTree(staging);
    removeTree(*root / asideName);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) {
        promotionFailure("cannot create " + staging.string() + ": " + ec.message());
        return std::nullopt;
    }
    auto fail = [&](const Result<>& step) {
        removeTree(staging);
        promotionFailure(step.error());
        return std::nullopt;
    };
    if (auto step = detail::replaceFile(staging / pageName, pending->page); !step) {
        return fail(step);
    }
    detail::crashPoint("promote.staged-page");
    // A byte copy: the current record keeps what the download wrote.
    if (auto step = detail::replaceFile(staging / recordName, pending->record); !step) {
        return fail(step);
    }
    detail::crashPoint("promote.staged-record");
    if (auto step = installSlot(*root, staging); !step) {
        return fail(step);
    }
    detail::crashPoint("promote.installed");
    removeTree(staging);
    removeTree(*root / asideName);
    detail::crashPoint("promote.cleaned");
    removeTree(*root / "pending");
    Files::syncDirectory(*root);
    detail::crashPoint("promote.done");
    return *root / "current" / pageName;
}

} // namespace lumo::HotUpdate
