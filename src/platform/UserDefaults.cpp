/*
 * Keeps no settings in memory: each call loads the whole key file under one lock, and the two
 * writers change that copy and save it back.
 */
#include "UserDefaults.h"

#include "Paths.h"

#include <glib.h>

#include <filesystem>
#include <mutex>

namespace lumo::UserDefaults {
namespace {

constexpr const char* group = "defaults";
// Held from load to save, so that two threads writing different keys cannot drop each other's
// change.
std::mutex mutex;

std::filesystem::path file() {
    return Paths::configuration() / "defaults.ini";
}

GKeyFile* load() {
    GKeyFile* kf = g_key_file_new();
    // A missing file leaves kf empty, so reads find nothing and the first write creates it.
    g_key_file_load_from_file(kf, file().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    return kf;
}

bool save(GKeyFile* kf) {
    std::error_code ec;
    std::filesystem::create_directories(file().parent_path(), ec);
    // g_key_file_save_to_file writes through g_file_set_contents: temporary file, fsync, rename.
    return g_key_file_save_to_file(kf, file().c_str(), nullptr);
}

} // namespace

std::optional<std::string> string(const std::string& key) {
    std::lock_guard lock(mutex);
    GKeyFile* kf = load();
    gchar* value = g_key_file_get_string(kf, group, key.c_str(), nullptr);
    std::optional<std::string> result;
    if (value) {
        result = value;
        g_free(value);
    }
    g_key_file_free(kf);
    return result;
}

bool setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex);
    GKeyFile* kf = load();
    g_key_file_set_string(kf, group, key.c_str(), value.c_str());
    bool ok = save(kf);
    g_key_file_free(kf);
    return ok;
}

bool remove(const std::string& key) {
    std::lock_guard lock(mutex);
    GKeyFile* kf = load();
    // An absent key is no failure: the file is saved anyway, and only that decides the result.
    g_key_file_remove_key(kf, group, key.c_str(), nullptr);
    bool ok = save(kf);
    g_key_file_free(kf);
    return ok;
}

} // namespace lumo::UserDefaults
