#include "SaveSession.h"

#include "platform/FileCopy.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Memory.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace lumo {
namespace fs = std::filesystem;

namespace {

// A stream at least this long leaves enough freed memory behind to be worth handing back.
constexpr std::uint64_t releaseAfterBytes = 16u << 20;

std::int64_t currentSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// White space and line breaks as Unicode counts them.
bool isSpace(gunichar c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
        return true;
    }
    auto type = g_unichar_type(c);
    return type == G_UNICODE_SPACE_SEPARATOR || type == G_UNICODE_LINE_SEPARATOR ||
           type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

std::string trimmed(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Leading characters.
    const char* p = begin;
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !isSpace(c)) {
            break;
        }
        p = g_utf8_next_char(p);
    }
    // Trailing characters: walk forward, remembering where the last non-space one ended.
    const char* lastEnd = p;
    for (const char* q = p; q < end;) {
        gunichar c = g_utf8_get_char_validated(q, end - q);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            lastEnd = end; // not UTF-8 from here on: keep it as it is
            break;
        }
        const char* next = g_utf8_next_char(q);
        if (!isSpace(c)) {
            lastEnd = next;
        }
        q = next;
    }
    return std::string(p, lastEnd);
}

// sanitize without the length bound. A NUL goes with the forbidden characters, before trimming
// (the UTF-8 reader stops at it); the other control characters after, so that tabs and line
// breaks at the ends are trimmed rather than kept as "_".
std::string cleaned(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        switch (c) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case '\0':
            c = '_';
            break;
        default:
            break;
        }
    }
    out = FileNames::withoutControls(trimmed(out));
    if (out.empty()) {
        return "Lumo_" + std::to_string(currentSeconds());
    }
    return out;
}

// The sanitised form of a stamped name, shortened to fit before its stamp.
std::string withStamp(const std::string& stampedName, const std::string& stamp) {
    std::string name = cleaned(stampedName);
    auto at = name.rfind(stamp);
    return at == std::string::npos ? FileNames::fitted(name) : FileNames::shortened(name, at);
}

fs::path saveFolder() {
    return Paths::documents() / "Lumo";
}

} // namespace

fs::path SaveSession::dir() {
    fs::path dir = saveFolder();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
    }
    return dir;
}

std::string SaveSession::sanitize(const std::string& name) {
    return FileNames::fitted(cleaned(name));
}

std::string SaveSession::stamped(const std::string& name, std::int64_t seconds) {
    std::string stamp = "_" + std::to_string(seconds);
    std::string_view extension = FileNames::extension(name);
    if (extension.empty()) {
        return name + stamp;
    }
    return std::string(FileNames::withoutExtension(name)) + stamp + "." + std::string(extension);
}

Result<fs::path> SaveSession::moveInto(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string name = file.filename().string();
    const std::int64_t seconds = currentSeconds();
    const std::string stampedName = stamped(name, seconds);
    const std::string stamp = "_" + std::to_string(seconds);
    for (int n = 0; n < 100000; ++n) {
        fs::path candidate = folder / (n == 0   ? name
                                       : n == 1 ? withStamp(stampedName, stamp)
                                                : withStamp(stamped(stampedName, n),
                                                            stamp + "_" + std::to_string(n)));
        if (FileCopy::renameNoReplace(file, candidate)) {
            Files::syncDirectory(folder);
            return candidate;
        }
        if (errno == EXDEV) {
            if (fs::exists(candidate, ec)) {
                continue;
            }
            if (auto copied = FileCopy::copyToNewFile(file, candidate); !copied) {
                return copied.failure();
            }
            fs::remove(file, ec);
            return candidate;
        }
        if (errno != EEXIST) {
            return Error::fromErrno(errno, g_strerror(errno));
        }
    }
    return Error{g_strerror(EEXIST)};
}

SaveSession::SaveSession(const std::string& name, std::string mime)
    : mime_(std::move(mime)), name_(name), seconds_(currentSeconds()) {
    MainQueue::requireMainThread();
    // The name it is to have: the first that nothing has now. The file itself streams in under a
    // temporary name beside it and takes a free name at the end.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        url_ = candidate(attempt);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(url_, ec))) {
            break;
        }
    }
    auto writer = FileWriter::create(url_);
    if (!writer) {
        failure_ = writer.failure();
        return;
    }
    writer_.emplace(std::move(writer).value());
}

fs::path SaveSession::candidate(int attempt) const {
    fs::path dir = SaveSession::dir();
    if (attempt == 0) {
        return dir / sanitize(name_);
    }
    // The raw name is stamped first and sanitised after; a name too long to take the stamp is
    // shortened before it, so the stamp always tells the names apart. Saved twice within one
    // second: a further number, never the earlier file.
    const std::string stamp = "_" + std::to_string(seconds_);
    const std::string stampedName = stamped(name_, seconds_);
    if (attempt == 1) {
        return dir / withStamp(stampedName, stamp);
    }
    return dir / withStamp(stamped(stampedName, attempt), stamp + "_" + std::to_string(attempt));
}

SaveSession::~SaveSession() {
    abandon();
}

void SaveSession::close() {
    MainQueue::requireMainThread();
    if (!writer_) {
        return;
    }
    FileWriter writer = std::move(*writer_);
    writer_.reset();
    const std::uint64_t written = writer.bytesWritten();
    auto placed = writer.commitUnderFreeName([this](int attempt) {
        if (attempt >= 100000) {
            return fs::path();
        }
        // The name chosen at the start, then those after it.
        return attempt == 0 ? url_ : candidate(attempt);
    });
    if (placed) {
        url_ = *placed;
    } else if (!failure_) {
        failure_ = placed.failure();
    }
    if (written >= releaseAfterBytes) {
        Memory::releaseFreedSoon();
    }
}

void SaveSession::abandon() {
    MainQueue::requireMainThread();
    writer_.reset();
}

bool SaveSession::write(std::span<const std::uint8_t> bytes) {
    MainQueue::requireMainThread();
    if (!writer_) {
        return false;
    }
    if (auto written = writer_->write(bytes); !written) {
        if (!failure_) {
            failure_ = written.failure();
        }
        return false;
    }
    return true;
}

void SaveSession::removeLeftovers() {
    // Not dir(): a clean-up that made the folder would race with whatever the person (or a save's
    // failure) left in its place.
    FileWriter::removeLeftovers(saveFolder());
}

} // namespace lumo
