#include "ScriptMessageBody.h"
#include "platform/MainQueue.h"

#include <cmath>
#include <cstring>
#include <string>

namespace lumo {
namespace {

// The property under key (with dots, of the dictionaries on the way: "grade.size"); undefined
// when it is missing, which no reader takes for a value, and null when a dictionary on the way is.
JSCValue* property(JSCValue* object, const char* key) {
    const char* dot = std::strchr(key, '.');
    if (!dot) {
        return jsc_value_object_get_property(object, key);
    }
    std::string first(key, dot);
    JSCValue* inner = jsc_value_object_get_property(object, first.c_str());
    if (!inner) {
        return nullptr;
    }
    JSCValue* found = nullptr;
    if (jsc_value_is_object(inner) && !jsc_value_is_array(inner)) {
        found = property(inner, dot + 1);
    }
    g_object_unref(inner);
    return found;
}

// Base64 to a Uint8Array by the engine's own decoder (Uint8Array.prototype.setFromBase64, native
// and many times faster than a script loop), or null when it will not give exactly what
// Base64::decodeLenient gives. In strict mode it skips only ASCII white space, which the lenient
// decoder skips too, and refuses missing padding and leftover bits, which the caller then takes the
// lenient way. The array is a view of a buffer that the next call overwrites; an engine without
// the method decodes nothing here.
constexpr const char* decoderSource = R"((function () {
  if (typeof Uint8Array.prototype.setFromBase64 !== "function") return function () { return null; };
  var strict = { lastChunkHandling: "strict" };
  // One buffer for every chunk: the caller reads each result before it decodes the next.
  var out = new Uint8Array(0);
  return function (s) {
    var most = Math.ceil(s.length / 4) * 3;
    if (most > out.length) out = new Uint8Array(Math.max(most, 2 * out.length));
    try {
      var r = out.setFromBase64(s, strict);
      return r.read === s.length ? out.subarray(0, r.written) : null;
    } catch (e) {
      return null;
    }
  };
})())";

// The decoder of a script context, made on first use; one context serves the web view's messages.
JSCValue* decoderFor(JSCContext* context) {
    static JSCContext* madeIn = nullptr;
    static JSCValue* decoder = nullptr;
    if (madeIn != context) {
        if (decoder) {
            g_object_unref(decoder);
            g_object_unref(madeIn);
        }
        madeIn = static_cast<JSCContext*>(g_object_ref(context));
        decoder = jsc_context_evaluate(context, decoderSource, -1);
    }
    return decoder;
}

} // namespace

bool ScriptMessageBody::base64(
    const char* key, const std::function<void(std::span<const std::uint8_t>)>& use) const {
    MainQueue::requireMainThread();
    JSCValue* v = property(value_, key);
    if (!v) {
        return false;
    }
    bool done = false;
    if (jsc_value_is_string(v)) {
        JSCValue* decoder = decoderFor(jsc_value_get_context(v));
        JSCValue* bytes = decoder && jsc_value_is_function(decoder)
                              ? jsc_value_function_call(decoder, JSC_TYPE_VALUE, v, G_TYPE_NONE)
                              : nullptr;
        if (bytes && jsc_value_is_typed_array(bytes)) {
            gsize length = 0;
            auto* data =
                static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &length));
            use(std::span(data, length));
            done = true;
        } else {
            done = MessageBody::base64(key, use); // line breaks, spaces: the lenient way
        }
        if (bytes) {
            g_object_unref(bytes);
        }
    }
    g_object_unref(v);
    return done;
}

bool ScriptMessageBody::isObject() const {
    MainQueue::requireMainThread();
    if (!value_ || !jsc_value_is_object(value_) || jsc_value_is_array(value_) ||
        jsc_value_is_function(value_)) {
        return false;
    }
    JSCValue* toJson = property(value_, "toJSON");
    // jsc_value_is_function on a value that is no object raises (and symbolises a stack trace
    // for) a script exception: only an object can be a function.
    bool serialisesAsItself =
        !toJson || !jsc_value_is_object(toJson) || !jsc_value_is_function(toJson);
    if (toJson) {
        g_object_unref(toJson);
    }
    return serialisesAsItself;
}

std::optional<std::string> ScriptMessageBody::text(const char* key) const {
    MainQueue::requireMainThread();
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
    MainQueue::requireMainThread();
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
