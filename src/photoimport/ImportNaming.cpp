/*
 * Picks names, media types and free paths for exported photos and videos. The caller joins a stem
 * from baseName with an extension from ext, and tempURL turns that name into a path that nothing
 * occupies. tempURL creates the folder but not the file, so a caller must write or reserve the
 * path before asking for the next. The clock values are passed in as arguments, with nowSeconds
 * and nowMillis to supply them.
 */
#include "ImportNaming.h"

#include "platform/FileNames.h"
#include "platform/Paths.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace lumo::ImportNaming {
namespace fs = std::filesystem;

namespace {

// With "_", 13 digits of milliseconds and "." a full stem grows to 215 bytes plus the extension,
// within the usual limit of 255.
constexpr std::size_t maxStemBytes = 200;

std::string upper(std::string s) {
    // toupper is undefined for negative values, so bytes above 127 must arrive as unsigned char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

} // namespace

std::string mime(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {"heic", "image/heic"},     {"heif", "image/heic"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},     {"png", "image/png"},   {"webp", "image/webp"},
        {"mov", "video/quicktime"}, {"mp4", "video/mp4"},   {"m4v", "video/mp4"},
    };
    if (auto it = types.find(FileNames::lowerExtension(name)); it != types.end()) {
        return it->second;
    }
    return "application/octet-stream";
}

std::string ext(const std::string& name, const std::string& fallback) {
    std::string_view extension = FileNames::extension(name);
    return extension.empty() ? fallback : upper(std::string(extension));
}

std::string baseName(const std::vector<PhotoAssetResource>& resources, std::int64_t nowSeconds) {
    for (const auto& r : resources) {
        if (r.type != PhotoResourceType::photo && r.type != PhotoResourceType::fullSizePhoto) {
            continue;
        }
        // Only the last component counts: a name never leads the export out of its folder. No
        // control character reaches a path, and the stem leaves room in a file name for a
        // collision stamp and the extension.
        std::string stem = FileNames::truncated(
            FileNames::withoutControls(FileNames::stem(r.originalFilename)), maxStemBytes);
        if (!stem.empty() && stem != "." && stem != "..") {
            return stem;
        }
        // Only the first still is asked for a name. If its stem is unusable, later resources are
        // not tried and the result is like "IMG_1700000000".
        break;
    }
    return "IMG_" + std::to_string(nowSeconds);
}

fs::path tempURL(const fs::path& folder, const std::string& name, std::int64_t nowMillis,
                 const std::function<bool(const fs::path&)>& taken) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto occupied = [&](const fs::path& p) {
        std::error_code e;
        // The link itself is examined, not its target, so a dangling link also counts as occupied.
        return fs::symlink_status(p, e).type() != fs::file_type::not_found || (taken && taken(p));
    };
    fs::path candidate = folder / name;
    if (!occupied(candidate)) {
        return candidate;
    }
    // name without extension + "_" + milliseconds + "." + extension (a trailing "." when there is
    // none). Several collisions within one millisecond take the next values.
    const std::string stem(FileNames::withoutExtension(name));
    const std::string extension(FileNames::extension(name));
    // If a.jpg is taken at 1000, a_1000.jpg is tried, then a_1001.jpg.
    for (std::int64_t ms = nowMillis;; ++ms) {
        candidate = folder / (stem + "_" + std::to_string(ms) + "." + extension);
        if (!occupied(candidate)) {
            return candidate;
        }
    }
}

fs::path exportFolder() {
    return Paths::temporary() / "lumo-live";
}

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace lumo::ImportNaming
