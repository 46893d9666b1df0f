#include "ToolSupport.h"

#include "platform/FileCopy.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace lumo::tool {
namespace fs = std::filesystem;

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

int usageError(const std::string& usage) {
    std::fprintf(stderr, "usage: lumo-tool %s\n", usage.substr(0, usage.find('\n')).c_str());
    return 2;
}

std::optional<std::string> Arguments::option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional(it->second);
}

std::optional<Arguments> parseArguments(const std::vector<std::string>& args,
                                        std::initializer_list<const char*> options) {
    Arguments out;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a.rfind("-", 0) != 0) {
            out.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        bool known = false;
        for (const char* o : options) {
            known |= a == o;
        }
        if (!known || i + 1 >= args.size() || out.options.count(a)) {
            return std::nullopt;
        }
        out.options[a] = args[++i];
    }
    return out;
}

std::optional<std::string> inputProblem(const fs::path& path, EmptyInput empty) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return path.string() + ": no such file";
        }
        return path.string() + ": cannot read: " + std::strerror(error);
    }
    if (S_ISDIR(st.st_mode)) {
        return path.string() + ": is a directory, not a file";
    }
    if (!S_ISREG(st.st_mode)) {
        return path.string() + ": is not a regular file";
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path.string() + ": cannot read: " + std::strerror(errno);
    }
    ::close(fd);
    if (st.st_size == 0 && empty == EmptyInput::refused) {
        return path.string() + ": is empty";
    }
    return std::nullopt;
}

Result<std::string> readInput(const fs::path& path) {
    if (auto p = inputProblem(path)) {
        return Error{*p, ErrorKind::invalid};
    }
    auto bytes = Files::read(path);
    if (!bytes) {
        return Error{path.string() + ": cannot read", bytes.kind()};
    }
    return bytes;
}

ImageFormat imageFormat(const fs::path& file) {
    char head[64] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(head, sizeof head);
    return ImageDecoder::sniff(
        std::span(reinterpret_cast<const std::uint8_t*>(head), std::size_t(in.gcount())));
}

namespace {

fs::path folderOf(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

} // namespace

Result<PendingFile> PendingFile::beside(const fs::path& target) {
    std::string extension = target.extension().string();
    std::string tmpl =
        (folderOf(target) / ("." + target.stem().string() + ".XXXXXX" + extension)).string();
    int fd = ::mkostemps(tmpl.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        return Error::fromErrno(error, "cannot create a file in " + folderOf(target).string() +
                                           ": " + std::strerror(error));
    }
    ::close(fd);
    return PendingFile(target, tmpl);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
    other.temp_.clear();
}

PendingFile::~PendingFile() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

Result<> PendingFile::replaceTarget() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int error = errno;
        return Error::fromErrno(error,
                                "cannot write " + target_.string() + ": " + std::strerror(error));
    }
    temp_.clear();
    Files::syncDirectory(folderOf(target_));
    return {};
}

Result<fs::path> PendingFile::placeUnderFreshName() {
    fs::path candidate = target_;
    for (int n = 2; n < 10000; ++n) {
        if (FileCopy::renameNoReplace(temp_, candidate)) {
            temp_.clear();
            Files::syncDirectory(folderOf(target_));
            return candidate;
        }
        if (int error = errno; error != EEXIST) {
            return Error::fromErrno(error, "cannot write " + candidate.string() + ": " +
                                               std::strerror(error));
        }
        candidate = target_.parent_path() / (target_.stem().string() + "-" + std::to_string(n) +
                                             target_.extension().string());
    }
    return Error{"no free name for " + target_.string()};
}

Result<ScratchFolder> ScratchFolder::inside(const fs::path& parent) {
    std::string tmpl = (parent / ".lumo-tool-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        int error = errno;
        return Error::fromErrno(error, "cannot create a folder in " + parent.string() + ": " +
                                           std::strerror(error));
    }
    return ScratchFolder(tmpl);
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : dir_(std::move(other.dir_)) {
    other.dir_.clear();
}

ScratchFolder::~ScratchFolder() {
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

} // namespace lumo::tool
