#include "Paths.h"

#include <glib.h>

#include <mutex>
#include <system_error>

namespace lumo::Paths {
namespace fs = std::filesystem;
namespace {

std::mutex overrideMutex;
fs::path resourceOverride;

fs::path special(GUserDirectory which, const char* fallback) {
    if (const char* dir = g_get_user_special_dir(which); dir && *dir) {
        // An unconfigured XDG setup reports the home directory itself; we want a folder of our own.
        if (fs::path(dir) != fs::path(g_get_home_dir())) {
            return dir;
        }
    }
    return fs::path(g_get_home_dir()) / fallback;
}

} // namespace

fs::path documents() {
    return special(G_USER_DIRECTORY_DOCUMENTS, "Documents");
}

fs::path pictures() {
    return special(G_USER_DIRECTORY_PICTURES, "Pictures");
}

fs::path applicationSupport() {
    return fs::path(g_get_user_data_dir()) / "lumo";
}

fs::path configuration() {
    return fs::path(g_get_user_config_dir()) / "lumo";
}

fs::path temporary() {
    return g_get_tmp_dir();
}

fs::path executableDirectory() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

void setResources(const fs::path& dir) {
    std::lock_guard lock(overrideMutex);
    resourceOverride = dir;
}

fs::path resources() {
    if (const char* env = g_getenv("LUMO_RESOURCE_DIR"); env && *env) {
        return env;
    }
    {
        std::lock_guard lock(overrideMutex);
        if (!resourceOverride.empty()) {
            return resourceOverride;
        }
    }
    auto beside = executableDirectory() / "page";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) {
        return beside;
    }
    return executableDirectory().parent_path() / "share" / "lumo" / "page";
}

} // namespace lumo::Paths
