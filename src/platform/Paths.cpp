#include "Paths.h"
#include "Result.h"

#include "Log.h"
#include "Uuid.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace lumo::Paths {
namespace fs = std::filesystem;
namespace {

std::mutex overrideMutex;
fs::path resourceOverride;

// Falls back to a folder under home when GLib reports nothing, an empty string or home itself:
// with "Documents" as fallback, a reported home gives ~/Documents.
fs::path special(GUserDirectory which, const char* fallback) {
    if (const char* dir = g_get_user_special_dir(which); dir && *dir) {
        // An unconfigured XDG setup reports the home directory itself; we want a folder of our own.
        if (fs::path(dir) != fs::path(g_get_home_dir())) {
            return dir;
        }
    }
    return fs::path(g_get_home_dir()) / fallback;
}

std::string privateName() {
    return "lumo-" + std::to_string(::getuid());
}

// Success when path is a private folder of this user, else why it is not.
Result<> checkPrivate(const struct stat& st) {
    // Works only on a result of lstat; stat would describe the link's target and this test would
    // never match.
    if (S_ISLNK(st.st_mode)) {
        return Error{"a link"};
    }
    if (!S_ISDIR(st.st_mode)) {
        return Error{"not a folder"};
    }
    if (st.st_uid != ::getuid()) {
        return Error{"owned by user " + std::to_string(st.st_uid)};
    }
    // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused just as 0750 is.
    if ((st.st_mode & 07777) != 0700) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return Error{std::string("mode ") + mode + " instead of 0700"};
    }
    return {};
}

Result<> checkPrivate(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return Error{g_strerror(errno)};
    }
    return checkPrivate(st);
}

// Makes path a new private folder; true when it is one afterwards.
bool makePrivate(const fs::path& path) {
    // mkdir fails on anything that already has this name, even a dangling link. An existing entry
    // therefore never has its mode changed here; it is only judged by the check below.
    if (::mkdir(path.c_str(), 0700) == 0) {
        // Whatever the umask took away; nobody else can have entered in between.
        ::chmod(path.c_str(), 0700);
    }
    return checkPrivate(path).ok();
}

std::mutex temporaryMutex;
fs::path standIn; // this process's stand-in for a refused folder

// Takes the modification time. For a folder that moves when entries directly in it come or go, not
// when a file deeper down is written.
std::chrono::system_clock::time_point changed(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

bool changedBefore(const fs::path& path, std::chrono::system_clock::time_point cutoff) {
    struct stat st;
    // An entry that cannot be examined counts as not old, so it is left alone.
    return ::lstat(path.c_str(), &st) == 0 && changed(st) < cutoff;
}

void removeIfChangedBefore(const fs::path& path, std::chrono::system_clock::time_point cutoff) {
    if (changedBefore(path, cutoff)) {
        std::error_code ec;
        fs::remove_all(path, ec); // a link is removed, not followed
    }
}

} // namespace

fs::path privateFolderIn(const fs::path& base) {
    const fs::path wanted = base / privateName();
    if (makePrivate(wanted)) {
        return wanted;
    }
    struct stat st;
    // When lstat fails, st is unset and checked counts as success, so the condition below stops
    // before it reads st.st_uid.
    Result<> checked = ::lstat(wanted.c_str(), &st) == 0 ? checkPrivate(st) : Result<>();
    if (!checked && st.st_uid == ::getuid()) {
        // Ours but not safe to use: set aside (a rename never follows a link) and removed.
        fs::path aside = base / (privateName() + ".refused-" + Uuid::random());
        if (::rename(wanted.c_str(), aside.c_str()) == 0) {
            std::error_code ec;
            fs::remove_all(aside, ec);
            if (makePrivate(wanted)) {
                Log::message("temporary folder replaced: %@",
                             wanted.string() + ", " + checked.error());
                return wanted;
            }
        }
    }
    // mkdtemp replaces the six X in place, so it needs a writable string, and it creates the
    // folder with mode 0700.
    std::string folder = (base / (privateName() + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data())) {
        return wanted;
    }
    Log::warning("temporary folder refused: %@",
                 wanted.string() + (checked ? std::string() : ", " + checked.error()) + "; using " +
                     folder);
    return folder;
}

fs::path temporary() {
    std::lock_guard lock(temporaryMutex);
    if (!standIn.empty() && checkPrivate(standIn)) {
        return standIn;
    }
    const fs::path base = g_get_tmp_dir();
    fs::path folder = privateFolderIn(base);
    if (folder != base / privateName()) {
        standIn = folder;
    }
    return folder;
}

void removeStaleTemporaryFiles(const fs::path& base, std::chrono::system_clock::time_point before) {
    // Copied under the lock, which is then released so that temporary() does not wait for the file
    // work below.
    fs::path current;
    {
        std::lock_guard lock(temporaryMutex);
        current = standIn;
    }
    std::error_code ec;
    const fs::path own = base / privateName();
    if (checkPrivate(own)) {
        for (const auto& entry : fs::directory_iterator(own, ec)) {
            std::error_code e;
            // is_directory follows links, so the second test keeps a link to a folder from being
            // walked; the link itself is then treated like a file.
            if (entry.is_directory(e) && !entry.is_symlink(e)) {
                for (const auto& inner : fs::directory_iterator(entry.path(), e)) {
                    removeIfChangedBefore(inner.path(), before);
                }
            } else {
                removeIfChangedBefore(entry.path(), before);
            }
        }
    }
    // Stand-ins of earlier runs, and folders set aside that could not be removed then.
    const std::string prefix = privateName();
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        // The 7 is the dash and the six characters from mkdtemp. For user 1000 the prefix
        // "lumo-1000" has 9 characters, so "lumo-1000-a1B2c3" matches with 16.
        const bool standInName = name.size() == prefix.size() + 7 &&
                                 name.compare(0, prefix.size() + 1, prefix + "-") == 0;
        const bool asideName = name.rfind(prefix + ".refused-", 0) == 0;
        // Folders set aside skip the private check because failing it is why they were moved;
        // ownership is still required below.
        if ((standInName && checkPrivate(entry.path())) || asideName) {
            struct stat st;
            if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == ::getuid() &&
                entry.path() != current) {
                removeIfChangedBefore(entry.path(), before);
            }
        }
    }
}

void removeStaleTemporaryFiles() {
    temporary(); // makes or repairs the folder first
    removeStaleTemporaryFiles(g_get_tmp_dir(),
                              std::chrono::system_clock::now() - std::chrono::hours(24));
}

fs::path documents() {
    return special(G_USER_DIRECTORY_DOCUMENTS, "Documents");
}

fs::path pictures() {
    return special(G_USER_DIRECTORY_PICTURES, "Pictures");
}

fs::path applicationSupport() {
    // Only names the path; nothing is created here.
    return fs::path(g_get_user_data_dir()) / "lumo";
}

fs::path configuration() {
    return fs::path(g_get_user_config_dir()) / "lumo";
}

fs::path executableDirectory() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link the current directory has to do.
    return ec ? fs::current_path() : exe.parent_path();
}

void setResources(const fs::path& dir) {
    std::lock_guard lock(overrideMutex);
    // An empty dir takes the override away again, since resources() ignores an empty one.
    resourceOverride = dir;
}

fs::path resources() {
    // Read on every call, and returned without a check that the directory exists; the same goes
    // for the override.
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
    // For an executable in /usr/bin this gives /usr/share/lumo/page. It is the last choice and is
    // returned even if it does not exist.
    return executableDirectory().parent_path() / "share" / "lumo" / "page";
}

} // namespace lumo::Paths
