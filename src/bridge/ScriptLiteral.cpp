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

void appendJs(std::string& out, std::string_view text) {
    if (isPlainAscii(text)) {
        out.reserve(out.size() + text.size() + 2);
        out += '"';
        // Runs between solidi go in whole.
        for (size_t from = 0;;) {
            size_t slash = text.find('/', from);
            out.append(text.substr(from, slash - from));
            if (slash == std::string_view::npos) {
                break;
            }
            out += "\\/";
            from = slash + 1;
        }
        out += '"';
        return;
    }
    std::string json;
    try {
        // Strict UTF-8 handling: invalid input throws instead of being replaced.
        json =
            JsonValue(std::string(text)).dump(-1, ' ', false, JsonValue::error_handler_t::strict);
    } catch (const JsonValue::exception&) {
        out += "\"\"";
        return;
    }
    // Escapes in the JSON output never contain a solidus, so every one belongs to the text.
    out.reserve(out.size() + json.size() + 8);
    for (char c : json) {
        if (c == '/') {
            out += "\\/";
        } else {
            out += c;
        }
    }
}

std::string js(std::string_view text) {
    std::string out;
    appendJs(out, text);
    return out;
}

} // namespace lumo::ScriptLiteral
