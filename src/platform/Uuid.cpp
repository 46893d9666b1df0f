/*
 * Takes a random UUID from GLib, which writes it in lower case, and upper-cases a copy.
 */
#include "Uuid.h"

#include <glib.h>

#include <cctype>

namespace lumo::Uuid {

std::string random() {
    gchar* raw = g_uuid_string_random();
    std::string s = raw;
    g_free(raw);
    for (char& ch : s) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

} // namespace lumo::Uuid
