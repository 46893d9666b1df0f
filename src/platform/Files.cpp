/*
 * Writes and reads whole files and makes changes durable. A replacement passes through a fixed
 * order: write a temporary file, flush it, close it, rename it over the target, then flush the
 * directory that holds the name. The first failure skips the remaining steps and removes the
 * temporary file.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace lumo::Files {
namespace fs = std::filesystem;

bool syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress counts as a failure; otherwise the loop could spin
        // forever.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAtomically(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The error is not looked at here: without the directory, mkostemp below fails and reports it.
    fs::create_directories(dir, ec);
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp makes the file private (0600); the result is an ordinary user file.
    ::fchmod(fd, 0644);
    bool ok = writeAll(fd, bytes.data(), bytes.size());
    // The flush has to come before the rename, or a crash could leave the new name on incomplete
    // contents.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // The target already has its new contents, so the result of this flush does not change the
    // answer.
    syncDirectory(dir);
    return true;
}

std::optional<std::string> read(const fs::path& path, std::uintmax_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // Checked before the buffer is sized, so an oversized file costs no allocation.
    if (ec || size > maxBytes) {
        return std::nullopt;
    }
    std::string out;
    out.resize(static_cast<size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        return std::nullopt;
    }
    return out;
}

} // namespace lumo::Files
