#pragma once

#include "hotupdate/HotUpdate.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Sha256.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

inline std::filesystem::path store() {
    auto root = HotUpdate::rootDir();
    EXPECT_TRUE(root);
    return root.value_or("/nonexistent");
}

// The record the download writes for page.
inline std::string recordFor(const std::string& page, const std::string& version = "1.0") {
    return JsonValue{{"version", version}, {"sha256", Sha256::hex(page)}, {"size", page.size()}}
        .dump();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    ASSERT_TRUE(Files::writeAtomically(path, bytes)) << path;
}

// A slot holding page and the given record (by default the consistent one).
inline void writeSlot(const std::filesystem::path& dir, const std::string& page,
                      std::optional<std::string> record = std::nullopt) {
    writeFile(dir / "index.html", page);
    writeFile(dir / "meta.json", record ? *record : recordFor(page));
}

inline std::optional<std::string> readFile(const std::filesystem::path& path) {
    return Files::read(path).optional();
}

// An empty store, as the last start of this same build left it.
inline void resetToSameBuild() {
    std::error_code ec;
    std::filesystem::remove_all(store(), ec);
    UserDefaults::setString(HotUpdate::bundleBuildKey, HotUpdate::runningBuild());
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        token_ = Log::addObserver([this](Log::Level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { Log::removeObserver(token_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> hotUpdateLines() const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.rfind("[hot-update]", 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int token_ = 0;
};

} // namespace lumo::test
