/*
 * Writes a file under a temporary name and renames it once complete. create makes the file, locks
 * it and enters it in a list shared by the whole process; a commit flushes, renames, takes it off
 * the list and closes, in that order. The lock tells removeLeftovers, also in other processes,
 * that a writer is alive, while the list lets removeAllUnderWay find this process's files. Once
 * that has run, abandon no longer touches the names.
 */
#include "FileWriter.h"

#include "FileCopy.h"
#include "Files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace lumo {
namespace fs = std::filesystem;

namespace {

// create and removeLeftovers must agree on this prefix, or files left by a crash are not found.
constexpr std::string_view tempPrefix = ".lumo-part-";

// The temporary files of the writers at work, for removeAllUnderWay. Never destroyed: a signal may
// end the process during static destruction.
struct UnderWay {
    std::mutex mutex;
    std::set<std::string> files;
    bool ending = false;
};
UnderWay& underWay() {
    static auto* list = new UnderWay();
    return *list;
}

void startedWriting(const fs::path& temp) {
    std::lock_guard lock(underWay().mutex);
    underWay().files.insert(temp.string());
}

// False once the process is ending: the file is no longer ours to rename or remove.
bool stoppedWriting(const fs::path& temp) {
    std::lock_guard lock(underWay().mutex);
    underWay().files.erase(temp.string());
    return !underWay().ending;
}

fs::path folderOf(const fs::path& target) {
    // A bare "a.txt" has an empty parent path, and "." gives the directory sync a folder it can
    // open.
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// The extension a temporary file keeps (encoders pick their format by it), when it is a short
// plain one.
std::string keptExtension(const fs::path& target) {
    std::string ext = target.extension().string();
    // The length counts the dot, so ".jpeg" is 5; a longer extension than 16 is dropped whole, not
    // cut.
    if (ext.size() > 16) {
        return {};
    }
    return ext;
}

// Compares device and inode to tell whether path still names the open file. lstat keeps a symbolic
// link put there from passing as its target.
bool sameFile(int fd, const fs::path& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

} // namespace

Result<FileWriter> FileWriter::create(const fs::path& target, Durability durability) {
    const fs::path dir = folderOf(target);
    const std::string ext = keptExtension(target);
    int lastError = EIO;
    // A cleaner in another process may take a fresh file before it is locked; then another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Built anew on each attempt because mkostemps overwrites the X's. For "photo.jpg" the
        // name ends in "XXXXXX.jpg", and the suffix length 4 tells mkostemps where the X's stop.
        std::string tmpl = (dir / (std::string(tempPrefix) + "XXXXXX" + ext)).string();
        int fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
        if (fd < 0) {
            // A file that cannot be created, say in a missing folder, is not retried; only one
            // lost before it was locked is.
            lastError = errno;
            break;
        }
        // The lock says "still being written" to removeLeftovers, for the life of the writer.
        if (::flock(fd, LOCK_EX) == 0 && sameFile(fd, tmpl)) {
            // mkostemp makes the file private (0600); the result is an ordinary user file.
            ::fchmod(fd, 0644);
            startedWriting(tmpl);
            return FileWriter(target, tmpl, fd, durability);
        }
        lastError = errno ? errno : EIO;
        ::close(fd);
    }
    return Error::fromErrno(lastError, g_strerror(lastError));
}

// The source gives up its path and descriptor, so its destructor neither removes the file nor
// closes a descriptor now in use here. The shared list goes by path and needs no change.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)), durability_(other.durability_), written_(other.written_),
      failure_(std::move(other.failure_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        // The file this writer held so far is dropped first; otherwise its descriptor and
        // temporary file would be left behind.
        abandon();
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
        fd_ = std::exchange(other.fd_, -1);
        durability_ = other.durability_;
        written_ = other.written_;
        failure_ = std::move(other.failure_);
    }
    return *this;
}

FileWriter::~FileWriter() {
    abandon();
}

Error FileWriter::failed(int errnoValue) const {
    return Error::fromErrno(errnoValue, g_strerror(errnoValue));
}

Result<> FileWriter::write(std::span<const std::uint8_t> bytes) {
    if (failure_) {
        return *failure_;
    }
    if (fd_ < 0) {
        return failed(EBADF);
    }
    if (auto written = Files::writeAll(fd_, bytes.data(), bytes.size()); !written) {
        // Part of the bytes may already be in the file, so the failure sticks: finishWriting
        // returns it and the commit drops the file.
        failure_ = written.failure();
        return *failure_;
    }
    written_ += bytes.size();
    return {};
}

Result<> FileWriter::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Leaves the descriptor open, since closing it would release the lock before the rename. The
// callers close it afterwards.
Result<> FileWriter::finishWriting() {
    if (failure_) {
        return *failure_;
    }
    if (fd_ < 0) {
        return failed(EBADF);
    }
    if (durability_ == Durability::flushed && ::fsync(fd_) != 0) {
        failure_ = failed(errno);
        return *failure_;
    }
    return {};
}

Result<> FileWriter::commit(Placement placement) {
    if (placement == Placement::replace) {
        Result<> done = finishWriting();
        // Renamed while still open and locked, so that no cleaner takes it in between.
        if (done && ::rename(temp_.c_str(), target_.c_str()) != 0) {
            done = failed(errno);
        }
        if (!done) {
            abandon();
            return done;
        }
        // Comes off the list only after the rename, so that removeAllUnderWay can find the file
        // until then. The emptied temp_ leaves abandon nothing to remove.
        stoppedWriting(std::exchange(temp_, {}));
        int closed = ::close(std::exchange(fd_, -1));
        if (closed != 0) {
            // close can report a write error that surfaces only then, so the commit fails; errno
            // is saved before unlink can change it.
            int error = errno;
            ::unlink(target_.c_str());
            return failed(error);
        }
        if (durability_ == Durability::flushed) {
            // fsync on the file does not cover its directory entry, so the folder is synced for
            // the new name to survive a crash.
            Files::syncDirectory(folderOf(target_));
        }
        return {};
    }
    // Offers a single name: attempt 0 is target, and if that is taken, attempt 1 gives the empty
    // path that ends the search with kind invalid.
    auto placed =
        commitUnderFreeName([this](int attempt) { return attempt == 0 ? target_ : fs::path(); });
    if (!placed) {
        return placed.failure();
    }
    return {};
}

Result<fs::path>
FileWriter::commitUnderFreeName(const std::function<fs::path(int attempt)>& nameFor) {
    if (auto done = finishWriting(); !done) {
        abandon();
        return done.failure();
    }
    for (int attempt = 0;; ++attempt) {
        fs::path name = nameFor(attempt);
        if (name.empty()) {
            Error taken{g_strerror(EEXIST), ErrorKind::invalid};
            abandon();
            return taken;
        }
        if (FileCopy::renameNoReplace(temp_, name)) {
            stoppedWriting(std::exchange(temp_, {}));
            int closed = ::close(std::exchange(fd_, -1));
            if (closed != 0) {
                int error = errno;
                ::unlink(name.c_str());
                return failed(error);
            }
            if (durability_ == Durability::flushed) {
                Files::syncDirectory(folderOf(name));
            }
            return name;
        }
        // Only a taken name is worth another attempt; any other error would probably meet the next
        // name too.
        if (errno != EEXIST) {
            // Built before abandon, whose unlink and close may overwrite errno.
            Error error = failed(errno);
            abandon();
            return error;
        }
    }
}

// Leaves temp_ empty and fd_ at -1, so a second call, such as the destructor's after a failed
// commit, does nothing. The name goes before the descriptor closes, while the lock is still held.
void FileWriter::abandon() {
    if (!temp_.empty() && stoppedWriting(temp_)) {
        ::unlink(temp_.c_str());
    }
    temp_.clear();
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

void FileWriter::removeAllUnderWay() {
    // Held throughout, so a writer on another thread waits in stoppedWriting and then learns that
    // the process is ending.
    std::lock_guard lock(underWay().mutex);
    underWay().ending = true;
    for (const auto& file : underWay().files) {
        ::unlink(file.c_str());
    }
    underWay().files.clear();
}

void FileWriter::removeLeftovers(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(tempPrefix)) {
            continue;
        }
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO with a matching name
        // from blocking the open.
        int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        // flock belongs to the open file, not the process, so LOCK_NB also fails against a writer
        // of this same process. If a new file is caught before its writer locks it, create finds
        // the name gone through sameFile and makes another.
        struct stat st {};
        // Unlocked: its writer is gone. Still the same file: not replaced meanwhile.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            sameFile(fd, it->path())) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

} // namespace lumo
