#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lumo {

// One file streamed from the page: a safe, unique name in the save directory, the file created
// there, and a write handle that takes the decoded chunks in arrival order. Main thread only.
class SaveSession {
public:
    // Never fails: a file that cannot be created or opened leaves the session without a handle,
    // and every chunk is then dropped.
    SaveSession(const std::string& name, std::string mime);
    ~SaveSession();
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;

    // "Lumo" in the documents directory, created when missing (a failure is ignored).
    static std::filesystem::path dir();
    // Each of / \ : * ? " < > | becomes "_"; white space is trimmed from both ends; an empty result
    // becomes "Lumo_" and the current seconds.
    static std::string sanitize(const std::string& name);
    // "_" and the seconds put before the extension of the last path component.
    static std::string stamped(const std::string& name, std::int64_t seconds);

    // Closes the handle (errors ignored); later writes are dropped.
    void close();

    // Writes at the handle's position; false when there is no handle or the write fails.
    bool write(std::span<const std::uint8_t> bytes);
    bool hasHandle() const { return fd_ >= 0; }
    // A "chunk": the text decoded as base64 with characters outside the alphabet skipped, then
    // written. False, with nothing written, when it does not decode or there is no handle.
    bool writeBase64(std::string_view b64);

    const std::string& mime() const { return mime_; }
    const std::filesystem::path& url() const { return url_; }

private:
    std::string mime_;
    std::filesystem::path url_;
    int fd_ = -1;
};

} // namespace lumo
