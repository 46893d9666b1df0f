#include "Text.h"

#include "Paths.h"

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace lumo {
namespace fs = std::filesystem;

void Text::setUp() {
    if (!std::setlocale(LC_ALL, "")) {
        // The locale asked for is not installed: C.UTF-8 for the rest, but the texts keep its
        // language (gettext reads LANGUAGE under C.UTF-8), as they would with the locale there.
        std::setlocale(LC_ALL, "C.UTF-8");
        const char* language = std::getenv("LANGUAGE");
        if (!language || !*language) {
            for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
                const char* value = std::getenv(name);
                if (!value || !*value) {
                    continue;
                }
                std::string tag(value, std::strcspn(value, ".@"));
                if (tag != "C" && tag != "POSIX") {
                    ::setenv("LANGUAGE", tag.c_str(), 1);
                }
                break;
            }
        }
    }
    fs::path dir = Paths::executableDirectory() / "locale";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        dir = Paths::executableDirectory().parent_path() / "share" / "locale";
    }
    bindtextdomain(domain, dir.c_str());
    bind_textdomain_codeset(domain, "UTF-8");
}

std::string Text::languageOfHeader(std::string_view header) {
    constexpr std::string_view key = "Language:";
    for (std::size_t at = 0; at < header.size();) {
        std::size_t end = header.find('\n', at);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        std::string_view line = header.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key) {
            continue;
        }
        std::string tag;
        for (char c : line.substr(key.size())) {
            if (c == '_') {
                tag += '-';
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-') {
                tag += c;
            } else if (c == '@' || c == '.') {
                // "sr@latin", "en_GB.UTF-8": the modifier and the charset are not part of the tag.
                break;
            }
        }
        return tag;
    }
    return {};
}

std::string Text::language() {
    // The empty text's translation is the header of the catalog in use, if any.
    std::string tag = languageOfHeader(dgettext(domain, ""));
    return tag.empty() ? "zh-CN" : tag;
}

const char* tr(const char* source) {
    return g_dgettext(Text::domain, source);
}

std::string tr(const char* source, const std::string& argument) {
    std::string text = tr(source);
    if (auto at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, argument);
    }
    return text;
}

} // namespace lumo
