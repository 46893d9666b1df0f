/*
 * Parses arguments, checks and reads inputs, and puts results in place for the commands. Bytes
 * held in memory go out through writeOutput; a result that an encoder writes itself goes to a
 * PendingFile's scratch path and is then moved by replaceTarget or placeUnderFreshName. Failures
 * travel as a Result or an optional message until a command turns them into an exit status with
 * fail or usageError. handleInterruptions must run before other threads start, because they
 * inherit the signal mask it sets.
 */
#include "ToolSupport.h"

#include "platform/FileCopy.h"
#include "platform/FileWriter.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace lumo::tool {
namespace fs = std::filesystem;

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

int usageError(const std::string& usage) {
    // Prints the first line only. Without a line break find gives npos, and substr then takes the
    // whole text.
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
        // A lone "-" is an operand, and after "--" so is everything else, which allows file names
        // that start with a dash.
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
        // Refuses an unknown option, one with no argument after it and a repeated one. All give
        // the same empty result, which callers answer with the usage text.
        if (!known || i + 1 >= args.size() || out.options.count(a)) {
            return std::nullopt;
        }
        // The next argument is taken as it stands, even if it starts with a dash: "--id --name"
        // sets --id to "--name".
        out.options[a] = args[++i];
    }
    return out;
}

std::optional<std::string> inputProblem(const fs::path& path, EmptyInput empty) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since building the message could change errno.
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
    // Opening shows whether reading is permitted, which stat does not. It comes after the
    // regular-file test because opening a FIFO for reading would block until a writer appears.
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

bool plainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    // unsigned char matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
    // negative and fail the test as control characters.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::optional<LocationPolicy> locationOption(const Arguments& parsed) {
    auto value = parsed.option("--location");
    // A missing option means keep. Empty is returned only for an unknown value, so callers can
    // treat it as a usage error.
    if (!value || *value == "keep") {
        return LocationPolicy::keep;
    }
    if (*value == "remove") {
        return LocationPolicy::remove;
    }
    return std::nullopt;
}

ImageFormat imageFormat(const fs::path& file) {
    char head[64] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(head, sizeof head);
    // gcount limits the span to what was really read. A short file is judged by its few bytes, and
    // one that cannot be opened gives an empty span.
    return ImageDecoder::sniff(
        std::span(reinterpret_cast<const std::uint8_t*>(head), std::size_t(in.gcount())));
}

namespace {

fs::path folderOf(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

} // namespace

Result<> writeOutput(const fs::path& target, std::string_view bytes) {
    FileWriter::removeLeftovers(folderOf(target));
    // Puts the target's path before the reason and keeps the kind, so callers can still tell
    // failures apart.
    auto failed = [&](const Error& why) {
        return Error{"cannot write " + target.string() + ": " + why.text, why.kind};
    };
    auto writer = FileWriter::create(target);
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

// One prefix for every work folder, so that any run cleans up after any killed one.
Result<WorkFolder> scratchFolderIn(const fs::path& parent) {
    return WorkFolder::create(parent, WorkFolder::partialPrefix);
}

Result<PendingFile> PendingFile::beside(const fs::path& target) {
    auto folder = scratchFolderIn(folderOf(target));
    if (!folder) {
        return folder.failure();
    }
    // Keeps the target's extension, so out.mov is written as partial.mov. The path is built before
    // the folder is moved into the PendingFile, as it is read from that folder.
    fs::path temp = folder->path() / ("partial" + target.extension().string());
    return PendingFile(std::move(*folder), target, temp);
}

Result<> PendingFile::replaceTarget() {
    return WorkFolder::moveInto(temp_, target_);
}

Result<fs::path> PendingFile::placeUnderFreshName() {
    fs::path candidate = target_;
    for (int n = 2; n < 10000; ++n) {
        // Testing for the name and taking it are one step, so a file that appears in between is
        // not overwritten. For a.mov the tries are a.mov, a-2.mov, a-3.mov and so on.
        if (FileCopy::renameNoReplace(temp_, candidate)) {
            Files::syncDirectory(folderOf(target_));
            return candidate;
        }
        // Only a taken name leads to another try; any other error would recur with each name.
        // errno must be read before any other call can change it.
        if (int error = errno; error != EEXIST) {
            return Error::fromErrno(error, "cannot write " + candidate.string() + ": " +
                                               std::strerror(error));
        }
        candidate = target_.parent_path() / (target_.stem().string() + "-" + std::to_string(n) +
                                             target_.extension().string());
    }
    return Error{"no free name for " + target_.string()};
}

void handleInterruptions() {
    // Static because the detached thread goes on using it after this function has returned.
    static sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&signals, s);
    }
    // Blocked here, so in every thread started later; one thread of our own waits for them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        // Ending by a signal runs no destructors, so unfinished folders and files have to be
        // removed explicitly first.
        WorkFolder::removeAllUnderWay();
        FileWriter::removeAllUnderWay();
        // End the way the signal would have ended the process.
        std::signal(received, SIG_DFL);
        // The signal is still blocked in this thread, and raise would leave it pending. Should the
        // process survive it, _exit gives the shell's usual status, 143 for SIGTERM.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        ::raise(received);
        ::_exit(128 + received);
    }).detach();
}

} // namespace lumo::tool
