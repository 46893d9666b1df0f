/*
 * Evaluates scripts in a JavaScriptCore context and keeps a record for the tests. The constructor
 * installs a function that appends its arguments to __calls, evaluate() runs a script and notes
 * problems, and cloudResults() reads __calls back as JSON.
 */
#include "JsPage.h"

#include "platform/MainQueue.h"

#include <jsc/jsc.h>

namespace lumo::test {

namespace {

// An empty result means undefined or an exception; only the error text tells them apart, and it is
// left untouched on success.
std::string evaluateToJson(JSCContext* context, const std::string& script, std::string* error) {
    JSCValue* value =
        jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
    std::string json;
    if (JSCException* exception = jsc_context_get_exception(context)) {
        *error = jsc_exception_get_message(exception);
        // A pending exception stays in the context and would be blamed on the next script.
        jsc_context_clear_exception(context);
    } else if (value && !jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
        json = text ? text : "";
        g_free(text);
    }
    g_clear_object(&value);
    return json;
}

} // namespace

JsPage::JsPage() : context_(jsc_context_new()) {
    std::string error;
    evaluateToJson(context_,
                   "var window = globalThis; var __calls = [];"
                   "window.__lumoCloudResult = function() {"
                   "  __calls.push(Array.prototype.slice.call(arguments)); return 'seen'; };",
                   &error);
}

JsPage::~JsPage() {
    g_clear_object(&context_);
}

void JsPage::evaluate(const std::string& script, Completion done) {
    // Recorded before it runs, so scripts that throw are listed too.
    scripts.push_back(script);
    if (!MainQueue::isMainThread()) {
        problems.push_back("off the main thread: " + script);
    }
    std::string error;
    std::string json = evaluateToJson(context_, script, &error);
    if (!error.empty()) {
        problems.push_back(error + ": " + script);
    }
    if (done) {
        done(json.empty() ? std::nullopt : std::optional<JsonValue>(JsonValue::parse(json)));
    }
}

std::vector<JsonValue> JsPage::cloudResults() {
    std::string error;
    // Bypasses evaluate() so that the tests' own reads do not appear in scripts.
    std::string json = evaluateToJson(context_, "__calls", &error);
    std::vector<JsonValue> out;
    for (auto& call : JsonValue::parse(json.empty() ? "[]" : json)) {
        out.push_back(call);
    }
    return out;
}

} // namespace lumo::test
