#pragma once
// The one way a file is written here: under a hidden temporary name in its own folder, every write
// checked, and renamed into place only once complete. A writer that fails or is dropped before
// commit removes its temporary file, so a file under its final name is always whole; a process
// killed while writing leaves only a temporary file, which removeLeftovers takes away later.
// (Files that another library makes by path, such as a muxer's, are made in a WorkFolder.)

#include "Result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace lumo {

class FileWriter {
public:
    // Whether commit flushes the file and its folder to disk first: the person's files and the
    // shell's own records are flushed; scratch files that a crash makes worthless need not be.
    enum class Durability { flushed, scratch };
    // What commit does when something already has the final name.
    enum class Placement { replace, keepExisting };

    // A writer for target: its temporary file (".lumo-part-XXXXXX" with target's extension, mode
    // 0644) is created in target's folder, which must exist. Errors here and below are the
    // system's reason (the caller names the file) with the kind of their cause.
    static Result<FileWriter> create(const std::filesystem::path& target,
                                     Durability durability = Durability::flushed);

    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    // Removes the temporary file unless it was committed.
    ~FileWriter();

    // Appends bytes. The first failure is kept: later writes and commit fail with it.
    Result<> write(std::span<const std::uint8_t> bytes);
    Result<> write(std::string_view bytes);

    // For code that fills the file itself (a copy from another descriptor, an encoder given a
    // path): the open descriptor and the temporary file's path.
    int fd() const { return fd_; }
    const std::filesystem::path& temporaryPath() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    std::uint64_t bytesWritten() const { return written_; }

    // Completes the file: flushed as its durability says, closed, and renamed to target. With
    // keepExisting an existing target is never replaced: that fails with kind invalid. The
    // temporary file is gone afterwards either way.
    Result<> commit(Placement placement = Placement::replace);
    // The same under the first free name of nameFor(0), nameFor(1), ... (each in target's
    // folder), never replacing anything; nameFor gives an empty path when it has no more names.
    // The name the file took.
    Result<std::filesystem::path>
    commitUnderFreeName(const std::function<std::filesystem::path(int attempt)>& nameFor);

    // Drops the file now.
    void abandon();

    // Removes from folder the temporary files of writers that ended without commit or abandon (a
    // crash, a kill). Files of writers still at work, in this process or another, are left.
    // Blocks on the file system: call it on a worker.
    static void removeLeftovers(const std::filesystem::path& folder);
    // Removes the temporary files of every writer of this process still at work, for a process
    // about to end on a signal. Runs on any thread; the writers must not be used afterwards.
    static void removeAllUnderWay();

private:
    FileWriter(std::filesystem::path target, std::filesystem::path temp, int fd,
               Durability durability)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), durability_(durability) {}
    // Flushes and closes; the first failure, if any.
    Result<> finishWriting();
    Error failed(int errnoValue) const;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    Durability durability_ = Durability::flushed;
    std::uint64_t written_ = 0;
    std::optional<Error> failure_;
};

} // namespace lumo
