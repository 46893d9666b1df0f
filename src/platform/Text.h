#pragma once

#include <string>

namespace lumo {

// The texts a person sees, in their language: gettext, domain "lumo". The Chinese texts are the
// source texts, so a C or Chinese locale sees them unchanged; po/ holds the translations.
namespace Text {
inline constexpr const char* domain = "lumo";
// Binds the domain to the translations beside the program ("locale" beside it in the build tree,
// else ../share/locale) and sets the locale from the environment. Call once at start.
void setUp();
} // namespace Text

// Marks a source text for the catalog where it is kept untranslated and passed to tr later.
constexpr const char* trNoop(const char* source) {
    return source;
}

// The translation of a source text (the source text itself when there is none).
const char* tr(const char* source);
// The translation with its one "%@" replaced by argument.
std::string tr(const char* source, const std::string& argument);

} // namespace lumo
