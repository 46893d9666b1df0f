/*
 * Builds a copy under a temporary name in the target's own directory and gives it the final name
 * only once its bytes are flushed and the descriptor is closed. The copying tries the kernel's own
 * file-to-file copy first and falls back to a read and write loop. The final step refuses an
 * existing target.
 */
#include "FileCopy.h"

#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace lumo::FileCopy {
namespace fs = std::filesystem;

bool copyContents(int src, int dst) {
    for (;;) {
        ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
        if (n == 0) {
            return ::fsync(dst) == 0;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // not supported here: plain reads and writes from where it stopped
        }
    }
    // The null offsets above made the kernel advance both descriptors' own positions, so the first
    // read here gets the byte after the last one copied.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(src, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return ::fsync(dst) == 0;
        }
        if (!Files::writeAll(dst, buffer.data(), static_cast<std::size_t>(n))) {
            return false;
        }
    }
}

bool renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Just these two errors mean that the flag or the call is unsupported; others, such as EEXIST
    // for a taken name, are the answer.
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

bool copyToNewFile(const fs::path& from, const fs::path& to) {
    int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        return false;
    }
    fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    std::string tmpl = (dir / ("." + to.filename().string() + ".XXXXXX")).string();
    int dst = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (dst < 0) {
        ::close(src);
        return false;
    }
    ::fchmod(dst, 0644);
    bool ok = copyContents(src, dst);
    ::close(src);
    // The close stands first so that it runs even after a failed copy; its own error fails the
    // copy too.
    ok = (::close(dst) == 0) && ok;
    ok = ok && renameNoReplace(tmpl, to);
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    Files::syncDirectory(dir);
    return true;
}

} // namespace lumo::FileCopy
