/*
 * Runs scripts in a WebKitWebView and delivers their outcome as JSON. evaluateDetailed and
 * callAsync each put their callback in a heap-allocated Pending, which WebKit carries as user data
 * until the script ends. Their completion lambdas collect the value or the error and pass it to
 * finish, which converts it, calls back and frees everything. evaluate with a callback is a thin
 * layer over evaluateDetailed. toJson converts a value by walking it and falls back to the
 * engine's JSON text where the walk gives up.
 */
#include "WebViewScriptTarget.h"

#include <cmath>
#include <cstdint>

namespace lumo {
namespace {

struct Pending {
    WebViewScriptTarget::DetailedCompletion done;
};

// Takes over pending, value and error and releases all three. An empty done is allowed; the
// cleanup still happens.
void finish(Pending* pending, JSCValue* value, GError* error) {
    // Starts as a success without a value, which is what remains when neither branch below sets
    // anything.
    Result<std::optional<JsonValue>> result = std::optional<JsonValue>();
    if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
        // A value without a serialised form (a function, a symbol): no result, no failure.
        g_clear_error(&error);
    }
    if (error) {
        result = Error{error->message ? error->message : "evaluation failed"};
        g_error_free(error);
    } else if (value) {
        result = WebViewScriptTarget::toJson(value);
    }
    if (value) {
        g_object_unref(value);
    }
    if (pending->done) {
        pending->done(std::move(result));
    }
    delete pending;
}

} // namespace

WebViewScriptTarget::WebViewScriptTarget(WebKitWebView* view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

WebViewScriptTarget::~WebViewScriptTarget() {
    g_object_unref(view_);
}

namespace {

// The fallback route, where the script engine does the serialising. None when the engine gives no
// text or the text does not parse; the false argument makes parse return a discarded value instead
// of throwing.
std::optional<JsonValue> viaJsonText(JSCValue* value) {
    gchar* text = jsc_value_to_json(value, 0);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = JsonValue::parse(text, nullptr, false);
    g_free(text);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

// The value as JSON.stringify would give it, read property by property: bodies carry texts of
// hundreds of kilobytes (streamed files), and going through a JSON text would copy and scan each
// of them twice. False when the value needs the script engine's own rules (toJSON, a cycle, a
// symbol); the caller then takes the JSON-text route.
bool convertDirectly(JSCValue* value, JsonValue& out, int depth) {
    // The outermost value has depth 0, so nesting is followed down to 64 and given up at 65. This
    // is also what ends a cycle, as visited objects are not remembered.
    if (depth > 64) {
        return false;
    }
    if (jsc_value_is_null(value)) {
        out = nullptr;
        return true;
    }
    if (jsc_value_is_boolean(value)) {
        out = jsc_value_to_boolean(value) != FALSE;
        return true;
    }
    if (jsc_value_is_number(value)) {
        double v = jsc_value_to_double(value);
        if (!std::isfinite(v)) {
            out = nullptr; // NaN and the infinities stringify as null
        } else if (std::trunc(v) == v && std::fabs(v) < 1e21) {
            // Integral numbers are written without a fraction, so they read back as integers.
            if (v >= 0) {
                out = static_cast<std::uint64_t>(v);
            } else {
                out = static_cast<std::int64_t>(v);
            }
        } else {
            out = v;
        }
        return true;
    }
    if (jsc_value_is_string(value)) {
        // As bytes, so that a NUL inside the text survives.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        if (!bytes) {
            return false;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // The size is passed explicitly so the copy does not stop at a NUL; the "" stands in for a
        // null data pointer.
        out = std::string(data ? data : "", size);
        g_bytes_unref(bytes);
        return true;
    }
    if (!jsc_value_is_object(value) || jsc_value_is_function(value) ||
        jsc_value_object_has_property(value, "toJSON")) {
        return false;
    }
    // Follows JSON.stringify for values without a JSON form: in an array they become null to keep
    // the other positions, in an object the property is left out. So [1, undefined] gives [1,
    // null] and {a: undefined} gives {}.
    auto skipped = [](JSCValue* v) {
        return jsc_value_is_undefined(v) || jsc_value_is_function(v);
    };
    if (jsc_value_is_array(value)) {
        JSCValue* lengthValue = jsc_value_object_get_property(value, "length");
        double length = jsc_value_to_double(lengthValue);
        g_object_unref(lengthValue);
        out = JsonValue::array();
        for (guint i = 0; i < static_cast<guint>(length); ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, i);
            JsonValue converted;
            // The comma expression stores null and yields true, so a skipped item counts as
            // converted.
            bool ok = skipped(item) ? (converted = nullptr, true)
                                    : convertDirectly(item, converted, depth + 1);
            // Released before ok is tested, so the early return does not leak the item.
            g_object_unref(item);
            if (!ok) {
                return false;
            }
            out.push_back(std::move(converted));
        }
        return true;
    }
    out = JsonValue::object();
    gchar** names = jsc_value_object_enumerate_properties(value);
    bool ok = true;
    // names may be null for an object without properties. A failed item ends the loop through ok
    // rather than a return, so that the item and names are still freed.
    for (gchar** name = names; ok && name && *name; ++name) {
        JSCValue* item = jsc_value_object_get_property(value, *name);
        if (!skipped(item)) {
            JsonValue converted;
            ok = convertDirectly(item, converted, depth + 1);
            if (ok) {
                out[*name] = std::move(converted);
            }
        }
        g_object_unref(item);
    }
    g_strfreev(names);
    return ok;
}

} // namespace

// undefined gives none, whereas a script null gives a JSON null, so callers can tell the two
// apart.
std::optional<JsonValue> WebViewScriptTarget::toJson(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_function(value)) {
        return std::nullopt;
    }
    // A failed walk may leave out partly filled; the fallback ignores it and starts again from
    // value.
    JsonValue out;
    if (convertDirectly(value, out, 0)) {
        return out;
    }
    return viaJsonText(value);
}

void WebViewScriptTarget::evaluate(const std::string& script, Completion done) {
    if (!done) {
        // With nobody to tell, no completion callback is registered and any exception goes
        // unreported.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return;
    }
    evaluateDetailed(script, [done = std::move(done)](Result<std::optional<JsonValue>> result) {
        // A thrown script and one without a value both arrive as none here; evaluateDetailed keeps
        // them apart.
        done(result ? std::move(result).value() : std::nullopt);
    });
}

// The completion lambda uses the source object and the Pending, not this, so the target may be
// destroyed while the script runs; done must then not rely on it either. The length of -1 makes
// WebKit read the script up to its first NUL.
void WebViewScriptTarget::evaluateDetailed(const std::string& script, DetailedCompletion done) {
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            finish(static_cast<Pending*>(data), value, error);
        },
        new Pending{std::move(done)});
}

// Differs from evaluateDetailed in the WebKit call and its matching finish function; the outcome
// takes the same path through finish. No arguments are passed to the function, so body has to
// contain any values it needs.
void WebViewScriptTarget::callAsync(const std::string& body, DetailedCompletion done) {
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            finish(static_cast<Pending*>(data), value, error);
        },
        new Pending{std::move(done)});
}

} // namespace lumo
