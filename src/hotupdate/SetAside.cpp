// Pages that failed to run: taken out of the store so that the shell starts from its resource page,
// their records kept so that the update check never offers the same page again.
#include "HotUpdate.h"
#include "Store.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Sha256.h"

#include <system_error>

namespace lumo::HotUpdate {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> setAsideDir() {
    auto root = rootDir();
    if (!root) {
        return std::nullopt;
    }
    return *root / "set-aside";
}

bool isDigest(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

bool setAside(const fs::path& page) {
    auto root = rootDir();
    auto aside = setAsideDir();
    auto digest = Sha256::hexOfFile(page);
    if (!root || !aside || !digest) {
        return false;
    }
    std::error_code ec;
    fs::path dir = page.parent_path();
    bool stored = fs::equivalent(dir, *root, ec) ||
                  (currentDir() && fs::equivalent(dir, *currentDir(), ec)) ||
                  (pendingDir() && fs::equivalent(dir, *pendingDir(), ec));
    if (!stored) {
        return false;
    }
    fs::create_directories(*aside, ec);
    // The record as the download wrote it; one of our own when it is gone.
    auto record = Files::read(dir / "meta.json");
    if (auto written =
            detail::replaceFile(*aside / (*digest + ".json"),
                                record ? *record : detail::makeRecord(version(dir), *digest, 0));
        !written) {
        Log::warning("[hot-update] 无法搁置页面：%@", written.error());
        return false;
    }
    if (fs::equivalent(dir, *root, ec)) {
        fs::remove(*root / "index.html", ec);
        fs::remove(*root / "meta.json", ec);
    } else {
        fs::remove_all(dir, ec);
    }
    // A staged copy of the same page goes too.
    if (auto pending = pendingDir()) {
        if (auto staged = detail::loadSlot(*pending); staged && staged->digest == *digest) {
            fs::remove_all(*pending, ec);
        }
    }
    Log::warning("[hot-update] 页面无法运行，已搁置：%@", *digest);
    return true;
}

bool isSetAside(const std::string& digest) {
    auto aside = setAsideDir();
    std::error_code ec;
    return aside && isDigest(digest) && fs::exists(*aside / (digest + ".json"), ec);
}

} // namespace lumo::HotUpdate
