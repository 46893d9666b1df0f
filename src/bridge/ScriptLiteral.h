#pragma once

#include <string>
#include <string_view>

namespace lumo::ScriptLiteral {

// The double-quoted script string literal of text, for the arguments of page callbacks: JSON string
// rules (quotation mark, reverse solidus and U+0000..U+001F escaped), the solidus written as \/,
// every other character, non-ASCII included, unchanged. A script engine reading the result gets
// back exactly text. Text that is not valid UTF-8 gives the empty literal "".
std::string js(std::string_view text);

// The same literal, appended to out (for building a call without a copy per argument).
void appendJs(std::string& out, std::string_view text);

} // namespace lumo::ScriptLiteral
