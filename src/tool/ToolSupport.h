#pragma once
// What every lumo-tool command shares: how it reports, how it reads its arguments and inputs, and
// how it puts its outputs down without ever harming a file it did not create.

#include "media/image/ImageDecoder.h"
#include "platform/Result.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumo::tool {

// Prints message (and a newline) on stderr; the exit status of a failure, 1.
int fail(const std::string& message);

// Prints "usage: lumo-tool <the first line of usage>" on stderr; the exit status of a usage error,
// 2.
int usageError(const std::string& usage);

// A command's arguments split into operands and options. Each option takes one value; "--" ends the
// options. None when an option is unknown, repeated or lacks its value.
struct Arguments {
    std::vector<std::string> operands;
    std::map<std::string, std::string> options;

    std::optional<std::string> option(const std::string& name) const;
};
std::optional<Arguments> parseArguments(const std::vector<std::string>& args,
                                        std::initializer_list<const char*> options);

// What keeps path from being read as an input file, in words that name the problem ("no such
// file", "is a directory", "is empty", "cannot read: <reason>"), or none.
enum class EmptyInput { refused, accepted };
std::optional<std::string> inputProblem(const std::filesystem::path& path,
                                        EmptyInput empty = EmptyInput::refused);

// The whole input file, or the problem in the words of inputProblem.
Result<std::string> readInput(const std::filesystem::path& path);

// The image format our decoders see at the start of file (Unknown for anything else).
ImageFormat imageFormat(const std::filesystem::path& file);

// A file being made that takes its place only once it is complete: a hidden temporary file beside
// the target (same folder, same extension), removed again unless it was put in place.
class PendingFile {
public:
    // Fails with the reason when the target's folder cannot take a new file.
    static Result<PendingFile> beside(const std::filesystem::path& target);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    const std::filesystem::path& path() const { return temp_; }

    // Renames the file over the target, which the person named.
    Result<> replaceTarget();
    // Renames the file to the target or, when that exists, to "<stem>-2<ext>", "<stem>-3<ext>", ...
    // never replacing anything; the name used.
    Result<std::filesystem::path> placeUnderFreshName();

private:
    PendingFile(std::filesystem::path target, std::filesystem::path temp)
        : target_(std::move(target)), temp_(std::move(temp)) {}
    std::filesystem::path target_;
    std::filesystem::path temp_;
};

// A private folder for the work products of one run, removed with what is in it.
class ScratchFolder {
public:
    // A hidden new folder inside parent.
    static Result<ScratchFolder> inside(const std::filesystem::path& parent);
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return dir_; }

private:
    explicit ScratchFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

} // namespace lumo::tool
