#pragma once

#include "platform/FileWriter.h"
#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// One file streamed from the page: a safe, unique name in the save directory and a writer that
// takes the decoded chunks in arrival order under a hidden temporary name there; the file takes
// its name only when close() completes it, so a stream that never ends (a new "begin", the page
// gone, a crash) leaves no file under that name. Main thread only.
class SaveSession {
public:
    // Never fails: a file that cannot be created leaves the session without a handle and with a
    // failure, and every chunk is then dropped.
    SaveSession(const std::string& name, std::string mime);
    // A session that was not closed drops what it wrote.
    ~SaveSession();
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;

    // "Lumo" in the documents directory, created when missing (a failure is ignored).
    static std::filesystem::path dir();
    // Each of / \ : * ? " < > | and NUL becomes "_"; white space is trimmed from both ends, then
    // the other control characters become "_"; an empty result becomes "Lumo_" and the current
    // seconds. A result longer than a file name may be (FileNames::maxBytes) is shortened at a
    // UTF-8 boundary with its extension kept. The stamped names of collisions are shortened
    // before their stamp.
    static std::string sanitize(const std::string& name);
    // "_" and the seconds put before the extension of the last path component.
    static std::string stamped(const std::string& name, std::int64_t seconds);
    // Moves a finished file into folder (created when missing) under its own name, or, when that
    // is taken, under the stamped names a new session would take; never replaces anything. A
    // folder on another file system gets a complete copy and the original goes. The file's new
    // place, or why it stayed where it was. Blocks: on a worker.
    static Result<std::filesystem::path> moveInto(const std::filesystem::path& file,
                                                  const std::filesystem::path& folder);

    // The end of the stream: the file is flushed to disk and renamed to url(), or, when that name
    // was taken meanwhile, to the next of the names a new session would take; url() is then the
    // name it has. On a failure nothing is left and failure() says why. Later writes are dropped.
    // After a long stream the memory its messages left free goes back to the system.
    void close();
    // A stream that will not end: what was written goes. Later writes are dropped.
    void abandon();

    // Writes at the handle's position; false when there is no handle or the write fails.
    bool write(std::span<const std::uint8_t> bytes);
    bool hasHandle() const { return writer_.has_value(); }

    // Why the file is not whole on disk (it could not be created, a write or the completion
    // failed; the system's reason and its kind); none while nothing failed.
    const std::optional<Error>& failure() const { return failure_; }

    const std::string& mime() const { return mime_; }
    // The file's name in the save directory: the one it is to have while it streams, the one it
    // has once closed.
    const std::filesystem::path& url() const { return url_; }

    // Removes the parts of streams that a crash cut short from the save directory, which it never
    // creates. Blocks: on a worker.
    static void removeLeftovers();

    // What the saved file was made from, as "begin" told: the opened photo's file (empty when the
    // page named none, or a name the shell never delivered) and whether its location stays out;
    // and the type the shell is to encode the streamed picture as ("format", empty: it is kept as
    // streamed) at which quality (0...100); for a photo saved from the editor, the edit it was
    // made with ("recipe", the page's JSON text) and where the photo it was made from lies for
    // good (empty when only a passing copy of it is known: then no recipe is kept).
    struct Origin {
        std::filesystem::path source;
        bool removeLocation = false;
        std::string encodeAs;
        int quality = 90;
        std::string recipe;
        std::filesystem::path recipeOriginal;
    };
    void setOrigin(Origin origin) { origin_ = std::move(origin); }
    const Origin& origin() const { return origin_; }

private:
    // The name for the attempt-th try: the sanitised name, then the stamped ones.
    std::filesystem::path candidate(int attempt) const;

    std::string mime_;
    std::string name_;
    std::int64_t seconds_ = 0; // the stamp of taken names
    std::filesystem::path url_;
    std::optional<FileWriter> writer_;
    std::optional<Error> failure_;
    Origin origin_;
};

} // namespace lumo
