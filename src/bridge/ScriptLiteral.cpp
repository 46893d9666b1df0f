#include "ScriptLiteral.h"

#include "platform/Json.h"

namespace lumo::ScriptLiteral {

std::string js(std::string_view text) {
    std::string json;
    try {
        // Strict UTF-8 handling: invalid input throws instead of being replaced.
        json =
            JsonValue(std::string(text)).dump(-1, ' ', false, JsonValue::error_handler_t::strict);
    } catch (const JsonValue::exception&) {
        return "\"\"";
    }
    // Escapes in the JSON output never contain a solidus, so every one belongs to the text.
    std::string out;
    out.reserve(json.size() + 8);
    for (char c : json) {
        if (c == '/') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace lumo::ScriptLiteral
