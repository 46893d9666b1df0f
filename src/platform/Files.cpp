/*
 * Reads and writes whole files through POSIX calls and hands failures back as Error values whose
 * kind comes from the cause. Reading opens the file, checks it through the open descriptor, fills
 * a buffer of the reported size and closes the descriptor on every way out. Replacing a file is
 * left to FileWriter, with create, write and commit in that order, and the first step that fails
 * ends it.
 */
#include "Files.h"

#include "FileWriter.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace lumo::Files {
namespace fs = std::filesystem;

namespace {

// The errno value comes in as an argument, so a caller can save it before a close that may change
// it.
Error failed(const char* what, const fs::path& path, int error) {
    return Error::fromErrno(error,
                            std::string(what) + " " + path.string() + ": " + g_strerror(error));
}

} // namespace

bool syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

Result<> writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of nothing is the disk refusing more.
            int error = n < 0 ? errno : ENOSPC;
            return Error::fromErrno(error, g_strerror(error));
        }
        // A short write moves on by what was taken: with 10 bytes and a write of 4, the next call
        // offers the remaining 6.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<> writeAtomically(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    // A bare name such as "a.txt" has an empty parent, which stands for the current directory. ec
    // is not looked at; what the caller hears comes from the writer steps below.
    fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    auto failed = [&](const Error& why) {
        return Error{"cannot write " + path.string() + ": " + why.text, why.kind};
    };
    auto writer = FileWriter::create(path);
    if (!writer) {
        return failed(writer.failure());
    }
    if (auto written = writer->write(bytes); !written) {
        return failed(written.failure());
    }
    if (auto committed = writer->commit(); !committed) {
        return failed(committed.failure());
    }
    return {};
}

Result<std::string> read(const fs::path& path, std::uintmax_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed("cannot read", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return failed("cannot read", path, error);
    }
    // Only a regular file has a size that can be relied on for the buffer. Both errno values
    // chosen here map to ErrorKind::invalid.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed("cannot read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // The limit is inclusive: a file of exactly maxBytes is still read.
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return Error{path.string() + " is larger than " + std::to_string(maxBytes) + " bytes",
                     ErrorKind::invalid};
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // Stops at the size taken above, so bytes appended since then are left out, and a file that
    // reports size 0 gives an empty string.
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int error = n < 0 ? errno : EIO; // shorter than it said: changed while read
            ::close(fd);
            return failed("cannot read", path, error);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}

} // namespace lumo::Files
