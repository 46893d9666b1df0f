#include "SaveSession.h"

#include "platform/Base64.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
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

// Creates the file only if nothing is there; -1 with errno EEXIST when something is.
int createNew(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

} // namespace

fs::path SaveSession::dir() {
    fs::path dir = Paths::documents() / "Lumo";
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
    }
    return dir;
}

std::string SaveSession::sanitize(const std::string& name) {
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
            c = '_';
            break;
        default:
            break;
        }
    }
    out = trimmed(out);
    if (out.empty()) {
        return "Lumo_" + std::to_string(currentSeconds());
    }
    return out;
}

std::string SaveSession::stamped(const std::string& name, std::int64_t seconds) {
    std::string stamp = "_" + std::to_string(seconds);
    std::string_view extension = FileNames::extension(name);
    if (extension.empty()) {
        return name + stamp;
    }
    return std::string(FileNames::withoutExtension(name)) + stamp + "." + std::string(extension);
}

SaveSession::SaveSession(const std::string& name, std::string mime) : mime_(std::move(mime)) {
    fs::path dir = SaveSession::dir();
    fs::path candidate = dir / sanitize(name);
    fd_ = createNew(candidate);
    if (fd_ < 0 && errno == EEXIST) {
        // The raw name is stamped first and sanitised after.
        std::int64_t seconds = currentSeconds();
        std::string stampedName = stamped(name, seconds);
        candidate = dir / sanitize(stampedName);
        fd_ = createNew(candidate);
        // Saved twice within one second: a further number, never the earlier file.
        for (int n = 2; fd_ < 0 && errno == EEXIST && n < 100000; ++n) {
            candidate = dir / sanitize(stamped(stampedName, n));
            fd_ = createNew(candidate);
        }
    }
    url_ = candidate;
}

SaveSession::~SaveSession() {
    close();
}

void SaveSession::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SaveSession::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) {
        return false;
    }
    return Files::writeAll(fd_, bytes.data(), bytes.size());
}

bool SaveSession::writeBase64(std::string_view b64) {
    if (fd_ < 0) {
        return false;
    }
    auto bytes = Base64::decodeLenient(b64);
    return bytes && write(*bytes);
}

} // namespace lumo
