#pragma once
// What every lumo-tool command shares: how it reports, how it reads its arguments and inputs, and
// how it puts its outputs down without ever harming a file it did not create.

#include "media/LocationPolicy.h"
#include "media/image/ImageDecoder.h"
#include "platform/Result.h"
#include "platform/WorkFolder.h"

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

// A name as the photo library shows it: one plain file name (not empty, not "." or "..", no "/"
// and no control characters).
bool plainFileName(const std::string& name);

// The value of --location: keep (also when the option is not given) or remove; none for anything
// else.
std::optional<LocationPolicy> locationOption(const Arguments& parsed);

// The image format our decoders see at the start of file (Unknown for anything else).
ImageFormat imageFormat(const std::filesystem::path& file);

// Writes bytes to target through a FileWriter, replacing what is there only once they are all on
// disk; the temporary files a killed run left beside target go first, and one under way goes on
// the signals of handleInterruptions. The error names target.
Result<> writeOutput(const std::filesystem::path& target, std::string_view bytes);

// A file that another library makes by path (an encoder, a muxer) and that takes its place only
// once it is complete. It is written inside a work
// folder beside the target (same file system), so an interrupted run leaves nothing there: the
// folder goes on SIGTERM, SIGINT and SIGHUP (see handleInterruptions), and with the next run's
// work folder in the same place after SIGKILL.
class PendingFile {
public:
    // Fails with the reason when the target's folder cannot take a new folder.
    static Result<PendingFile> beside(const std::filesystem::path& target);

    // Where the file is made: inside the work folder, with the target's extension.
    const std::filesystem::path& path() const { return temp_; }

    // Renames the file over the target, which the person named.
    Result<> replaceTarget();
    // Renames the file to the target or, when that exists, to "<stem>-2<ext>", "<stem>-3<ext>", ...
    // never replacing anything; the name used.
    Result<std::filesystem::path> placeUnderFreshName();

private:
    PendingFile(WorkFolder folder, std::filesystem::path target, std::filesystem::path temp)
        : folder_(std::move(folder)), target_(std::move(target)), temp_(std::move(temp)) {}
    WorkFolder folder_;
    std::filesystem::path target_;
    std::filesystem::path temp_;
};

// A private folder for the work products of one run beside parent's files, removed with what is
// in it (see PendingFile for interruptions).
Result<WorkFolder> scratchFolderIn(const std::filesystem::path& parent);

// From here on SIGTERM, SIGINT and SIGHUP remove the run's work folders before the process ends
// by that signal. Call first in main, before any thread starts.
void handleInterruptions();

} // namespace lumo::tool
