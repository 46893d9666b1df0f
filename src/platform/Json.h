#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace lumo {

// Message bodies and other structured values.
using JsonValue = nlohmann::json;

namespace Json {

// Field readers with the bridge's type rules: a key that is missing, or whose value has another
// type, counts as absent.

// A text field: the value must be a string.
inline std::optional<std::string> text(const JsonValue& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// A number field (booleans are not numbers).
inline std::optional<double> number(const JsonValue& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

// An integer field: a number whose value is integral (web views hand every number over as a
// double, so 3.0 is the integer 3 and 3.5 is no integer).
inline std::optional<std::int64_t> integer(const JsonValue& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.007199254740992e15) {
            return static_cast<std::int64_t>(v);
        }
    }
    return std::nullopt;
}

// A boolean field.
inline std::optional<bool> boolean(const JsonValue& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

} // namespace Json
} // namespace lumo
