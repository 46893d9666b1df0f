#include "platform/WorkFolder.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace lumo {
namespace fs = std::filesystem;

namespace {

constexpr const char* lockName = ".lock";

// The folders under way, by their lock's descriptor (which moves with the object).
std::mutex registryMutex;
std::map<int, fs::path>& underWay() {
    static std::map<int, fs::path> folders;
    return folders;
}

// True when fd is still the lock file at dir/.lock (a folder being kept unlinks it first).
bool stillTheLock(int fd, const fs::path& dir) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
           ::lstat((dir / lockName).c_str(), &named) == 0 && named.st_ino == held.st_ino &&
           named.st_dev == held.st_dev;
}

// Removes the folders with prefix in parent whose lock nobody holds: what runs that were killed
// left behind. Folders without a lock file are kept results, or ones being made right now.
void removeAbandoned(const fs::path& parent, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6 ||
            !it->is_directory(ec) || it->is_symlink(ec))
            continue;
        int fd = ::open((it->path() / lockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillTheLock(fd, it->path())) {
            std::error_code removeEc;
            fs::remove_all(it->path(), removeEc);
        }
        ::close(fd);
    }
}

} // namespace

Result<WorkFolder> WorkFolder::create(const fs::path& parent, std::string_view prefix) {
    const fs::path base = parent.empty() ? fs::path(".") : parent;
    removeAbandoned(base, prefix);
    // A folder that a cleaner in another process took before its lock was held is made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) {
            int error = errno;
            return Error::fromErrno(error, "cannot create a folder in " + base.string() + ": " +
                                               std::strerror(error));
        }
        fs::path dir = tmpl;
        int fd = ::open((dir / lockName).c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            int error = errno;
            std::error_code ec;
            fs::remove_all(dir, ec);
            return Error::fromErrno(error, "cannot create a file in " + dir.string() + ": " +
                                               std::strerror(error));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillTheLock(fd, dir)) {
            std::lock_guard lock(registryMutex);
            underWay()[fd] = dir;
            return WorkFolder(dir, fd);
        }
        ::close(fd);
    }
    return Error{"cannot create a folder in " + base.string() + ": it keeps being removed"};
}

WorkFolder::WorkFolder(fs::path dir, int lockFd) : dir_(std::move(dir)), lockFd_(lockFd) {}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : dir_(std::move(other.dir_)), lockFd_(other.lockFd_) {
    other.dir_.clear();
    other.lockFd_ = -1;
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        release(true);
        dir_ = std::move(other.dir_);
        lockFd_ = other.lockFd_;
        other.dir_.clear();
        other.lockFd_ = -1;
    }
    return *this;
}

WorkFolder::~WorkFolder() {
    release(true);
}

void WorkFolder::keep() {
    release(false);
}

void WorkFolder::release(bool remove) {
    if (lockFd_ < 0)
        return;
    std::lock_guard lock(registryMutex);
    underWay().erase(lockFd_);
    std::error_code ec;
    if (remove) {
        fs::remove_all(dir_, ec);
    } else {
        // Unlinked while still held, so that a cleaner that opened it meanwhile sees it gone.
        fs::remove(dir_ / lockName, ec);
    }
    ::close(lockFd_);
    lockFd_ = -1;
}

Result<> WorkFolder::moveInto(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int error = errno;
        return Error::fromErrno(error, "cannot write " + to.string() + ": " + std::strerror(error));
    }
    Files::syncDirectory(to.parent_path().empty() ? fs::path(".") : to.parent_path());
    return {};
}

void WorkFolder::removeAllUnderWay() {
    // Never unlocked: the process ends, and no other thread may keep or remove a folder meanwhile.
    registryMutex.lock();
    for (const auto& [fd, dir] : underWay()) {
        // A file that another thread creates meanwhile leaves the folder not empty: again.
        std::error_code ec;
        for (int attempt = 0; attempt < 4 && fs::exists(dir, ec); ++attempt)
            fs::remove_all(dir, ec);
    }
    underWay().clear();
}

} // namespace lumo
