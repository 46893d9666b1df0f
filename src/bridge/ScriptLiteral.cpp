#include "ScriptLiteral.h"

#include "platform/Json.h"

namespace lumo::ScriptLiteral {

namespace {

// Printable ASCII apart from the quotation mark and the reverse solidus: the bytes that ids, base64
// bodies and most names are made of, which pass unchanged except the solidus.
bool isPlainAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string js(std::string_view text) {
    if (isPlainAscii(text)) {
        std::string out;
        out.reserve(text.size() + 2);
        out += '"';
        for (char c : text) {
            if (c == '/') {
                out += "\\/";
            } else {
                out += c;
            }
        }
        out += '"';
        return out;
    }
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
