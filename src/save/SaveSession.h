#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// One file streamed from the page: a safe, unique name in the save directory, the file created
// there, and a write handle that takes the decoded chunks in arrival order. Main thread only.
class SaveSession {
public:
    // Never fails: a file that cannot be created or opened leaves the session without a handle
    // and with a failure, and every chunk is then dropped.
    SaveSession(const std::string& name, std::string mime);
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

    // Closes the handle (errors ignored); later writes are dropped. After a long stream the memory
    // its messages left free goes back to the system.
    void close();

    // Writes at the handle's position; false when there is no handle or the write fails.
    bool write(std::span<const std::uint8_t> bytes);
    bool hasHandle() const { return fd_ >= 0; }
    // Whether this session created its file (false when creating it failed).
    bool createdFile() const { return created_; }
    // A "chunk": the text decoded as base64 with characters outside the alphabet skipped, then
    // written. False, with nothing written, when it does not decode or there is no handle.
    bool writeBase64(std::string_view b64);

    // Why the file is not whole on disk (it could not be created, a write or the close failed);
    // none while nothing failed. A chunk that is not base64 is dropped and is no failure.
    const std::optional<std::string>& failure() const { return failure_; }

    const std::string& mime() const { return mime_; }
    const std::filesystem::path& url() const { return url_; }

    // What the saved file was made from, as "begin" told: the opened photo's file (empty when the
    // page named none, or a name the shell never delivered) and whether its location stays out;
    // and the type the shell is to encode the streamed picture as ("format", empty: it is kept as
    // streamed) at which quality (0...100).
    struct Origin {
        std::filesystem::path source;
        bool removeLocation = false;
        std::string encodeAs;
        int quality = 90;
    };
    void setOrigin(Origin origin) { origin_ = std::move(origin); }
    const Origin& origin() const { return origin_; }

private:
    std::string mime_;
    std::filesystem::path url_;
    int fd_ = -1;
    bool created_ = false;
    std::optional<std::string> failure_;
    Origin origin_;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> buffer_; // the decoded chunk
};

} // namespace lumo
