#pragma once

#include <string>
#include <string_view>

namespace lumo {

// The texts a person sees, in their language: gettext, domain "lumo". The Chinese texts are the
// source texts, so a C or Chinese locale sees them unchanged; po/ holds the translations.
namespace Text {
inline constexpr const char* domain = "lumo";
// Binds the domain to the translations beside the program ("locale" beside it in the build tree,
// else ../share/locale) and sets the locale from the environment. A locale that is not installed
// still gives the texts its language. Call once at start, before other threads run.
void setUp();
// The language of the texts the shell shows, as a language tag for the web view: the "Language"
// of the catalog in use ("en", "pt-BR"), or "zh-CN" for the source texts when none is in use
// (C locale, a language without a catalog).
std::string language();
// The language tag a catalog's header names; empty when it names none.
std::string languageOfHeader(std::string_view header);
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
