/*
 * Copies file contents, in the kernel where possible, and renames without replacing. copyToNewFile
 * lets copyContents fill a FileWriter's descriptor and then commits; that commit comes back to
 * renameNoReplace here to take the final name.
 */
#include "FileCopy.h"

#include "FileWriter.h"
#include "Files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lumo::FileCopy {
namespace fs = std::filesystem;

namespace {

Error systemError(int error) {
    return Error::fromErrno(error, g_strerror(error));
}

Result<> flushed(int fd) {
    if (::fsync(fd) != 0) {
        return systemError(errno);
    }
    return {};
}

} // namespace

Result<> copyContents(int src, int dst) {
    for (;;) {
        // Null offsets make the call use and advance the descriptors' own offsets, so the plain
        // loop below can carry on after a partial copy. One call copies at most 1 GiB, so a 2.5
        // GiB file needs at least three before the 0 that marks the end.
        ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
        if (n == 0) {
            return flushed(dst);
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // not supported here: plain reads and writes from where it stopped
        }
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(src, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return systemError(errno);
        }
        if (n == 0) {
            return flushed(dst);
        }
        if (auto written = Files::writeAll(dst, buffer.data(), static_cast<std::size_t>(n));
            !written) {
            return written;
        }
    }
}

bool renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only these two errors lead to the hard link. Others return with errno untouched, because
    // commitUnderFreeName reads it to tell a taken name from a real failure.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // File systems without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

Result<> copyToNewFile(const fs::path& from, const fs::path& to) {
    int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        return systemError(errno);
    }
    auto writer = FileWriter::create(to);
    if (!writer) {
        ::close(src);
        return writer.failure();
    }
    Result<> copied = copyContents(src, writer->fd());
    ::close(src);
    // Returning here destroys the writer uncommitted, which removes the partial copy.
    if (!copied) {
        return copied;
    }
    return writer->commit(FileWriter::Placement::keepExisting);
}

} // namespace lumo::FileCopy
