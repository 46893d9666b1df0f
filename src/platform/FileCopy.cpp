#include "FileCopy.h"

#include "Files.h"

#include <fcntl.h>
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
    return Error::fromErrno(error, std::strerror(error));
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
    auto failed = [&](const Error& why) {
        return Error{"cannot copy " + from.string() + " to " + to.string() + ": " + why.text,
                     why.kind};
    };
    int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        return failed(systemError(errno));
    }
    fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    std::string tmpl = (dir / ("." + to.filename().string() + ".XXXXXX")).string();
    int dst = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (dst < 0) {
        int error = errno;
        ::close(src);
        return failed(systemError(error));
    }
    ::fchmod(dst, 0644);
    Result<> copied = copyContents(src, dst);
    ::close(src);
    if (::close(dst) != 0 && copied) {
        copied = systemError(errno);
    }
    if (copied && !renameNoReplace(tmpl, to)) {
        copied = systemError(errno);
    }
    if (!copied) {
        ::unlink(tmpl.c_str());
        return failed(copied.failure());
    }
    Files::syncDirectory(dir);
    return {};
}

} // namespace lumo::FileCopy
