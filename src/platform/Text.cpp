#include "Text.h"

#include "Paths.h"

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <system_error>

namespace lumo {
namespace fs = std::filesystem;

void Text::setUp() {
    std::setlocale(LC_ALL, "");
    fs::path dir = Paths::executableDirectory() / "locale";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        dir = Paths::executableDirectory().parent_path() / "share" / "locale";
    }
    bindtextdomain(domain, dir.c_str());
    bind_textdomain_codeset(domain, "UTF-8");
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
