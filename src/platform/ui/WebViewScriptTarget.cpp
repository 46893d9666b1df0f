#include "WebViewScriptTarget.h"

namespace lumo {
namespace {

struct Pending {
    WebViewScriptTarget::DetailedCompletion done;
};

void finish(Pending* pending, JSCValue* value, GError* error) {
    std::optional<JsonValue> result;
    std::optional<std::string> message;
    if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
        // A value without a serialised form (a function, a symbol): no result, no failure.
        g_clear_error(&error);
    }
    if (error) {
        message = error->message ? error->message : "evaluation failed";
        g_error_free(error);
    } else if (value) {
        result = WebViewScriptTarget::toJson(value);
    }
    if (value) {
        g_object_unref(value);
    }
    if (pending->done) {
        pending->done(std::move(result), std::move(message));
    }
    delete pending;
}

} // namespace

WebViewScriptTarget::WebViewScriptTarget(WebKitWebView* view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

WebViewScriptTarget::~WebViewScriptTarget() {
    g_object_unref(view_);
}

std::optional<JsonValue> WebViewScriptTarget::toJson(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_function(value)) {
        return std::nullopt;
    }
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

void WebViewScriptTarget::evaluate(const std::string& script, Completion done) {
    if (!done) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return;
    }
    evaluateDetailed(
        script, [done = std::move(done)](std::optional<JsonValue> result,
                                         std::optional<std::string>) { done(std::move(result)); });
}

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
