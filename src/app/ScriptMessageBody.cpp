#include "ScriptMessageBody.h"
#include "platform/MainQueue.h"

#include <cmath>

namespace lumo {
namespace {

// The property under key; undefined when it is missing, which no reader takes for a value.
JSCValue* property(JSCValue* object, const char* key) {
    return jsc_value_object_get_property(object, key);
}

// Strict base64 to a Uint8Array, or null when the text is not strict base64 (the same rules as
// Base64::decodeStrict: a multiple of four, padding only at the end, leftover bits accepted). The
// array is a view of a buffer that the next call overwrites.
constexpr const char* decoderSource = R"((function () {
  var A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", BAD = 0x1000000;
  function table(shift) {
    var t = new Int32Array(256).fill(BAD);
    for (var i = 0; i < 64; i++) t[A.charCodeAt(i)] = i << shift;
    return t;
  }
  var d0 = table(18), d1 = table(12), d2 = table(6), d3 = table(0);
  // One buffer for every chunk: the caller reads each result before it decodes the next.
  var out = new Uint8Array(0);
  return function (s) {
    var n = s.length;
    if (n % 4) return null;
    var pad = 0;
    if (n && s.charCodeAt(n - 1) === 61) pad = n >= 2 && s.charCodeAt(n - 2) === 61 ? 2 : 1;
    var size = n / 4 * 3 - pad;
    if (size > out.length) out = new Uint8Array(Math.max(size, 2 * out.length));
    var full = pad ? n - 4 : n, o = 0, bad = 0, wide = 0;
    for (var i = 0; i < full; i += 4) {
      var a = s.charCodeAt(i), b = s.charCodeAt(i + 1), c = s.charCodeAt(i + 2), d = s.charCodeAt(i + 3);
      wide |= a | b | c | d;
      var v = d0[a & 255] | d1[b & 255] | d2[c & 255] | d3[d & 255];
      bad |= v;
      out[o++] = v >> 16; out[o++] = v >> 8; out[o++] = v;
    }
    if ((bad & BAD) || wide > 255) return null;
    if (pad) {
      var a = s.charCodeAt(full), b = s.charCodeAt(full + 1), c = pad === 1 ? s.charCodeAt(full + 2) : 65;
      if ((a | b | c) > 255) return null;
      var v = d0[a] | d1[b] | d2[c];
      if (v & BAD) return null;
      out[o++] = v >> 16;
      if (pad === 1) out[o++] = v >> 8;
    }
    return out.subarray(0, size);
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
    MainQueue::requireMainThread("ScriptMessageBody::base64");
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
    MainQueue::requireMainThread("ScriptMessageBody::isObject");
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
    MainQueue::requireMainThread("ScriptMessageBody::text");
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
    MainQueue::requireMainThread("ScriptMessageBody::number");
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
