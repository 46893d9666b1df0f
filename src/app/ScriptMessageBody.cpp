#include "ScriptMessageBody.h"

#include <cmath>

namespace lumo {
namespace {

// The property under key, or none when it is missing (its own or inherited).
JSCValue* property(JSCValue* object, const char* key) {
    if (!jsc_value_object_has_property(object, key)) {
        return nullptr;
    }
    return jsc_value_object_get_property(object, key);
}

} // namespace

bool ScriptMessageBody::isObject() const {
    if (!value_ || !jsc_value_is_object(value_) || jsc_value_is_array(value_) ||
        jsc_value_is_function(value_)) {
        return false;
    }
    JSCValue* toJson = property(value_, "toJSON");
    bool serialisesAsItself = !toJson || !jsc_value_is_function(toJson);
    if (toJson) {
        g_object_unref(toJson);
    }
    return serialisesAsItself;
}

std::optional<std::string> ScriptMessageBody::text(const char* key) const {
    JSCValue* v = property(value_, key);
    if (!v) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (jsc_value_is_string(v)) {
        // As bytes, so that a NUL inside the text survives.
        if (GBytes* bytes = jsc_value_to_string_as_bytes(v)) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            out = std::string(data ? data : "", size);
            g_bytes_unref(bytes);
        }
    }
    g_object_unref(v);
    return out;
}

std::optional<double> ScriptMessageBody::number(const char* key) const {
    JSCValue* v = property(value_, key);
    if (!v) {
        return std::nullopt;
    }
    std::optional<double> out;
    if (jsc_value_is_number(v)) {
        double d = jsc_value_to_double(v);
        // NaN and the infinities have no JSON form: as absent as they were before.
        if (std::isfinite(d)) {
            out = d;
        }
    }
    g_object_unref(v);
    return out;
}

} // namespace lumo
