#pragma once

#include "platform/Result.h"
#include "platform/ScriptTarget.h"

#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <string>

namespace lumo {

// The page's WebKitWebView as a script target. Holds a reference on the view.
class WebViewScriptTarget : public ScriptTarget {
public:
    explicit WebViewScriptTarget(WebKitWebView* view);
    ~WebViewScriptTarget() override;
    WebViewScriptTarget(const WebViewScriptTarget&) = delete;
    WebViewScriptTarget& operator=(const WebViewScriptTarget&) = delete;

    void evaluate(const std::string& script, Completion done = {}) override;

    // Like evaluate, with the exception's text as the failure when the script threw.
    using DetailedCompletion = std::function<void(Result<std::optional<JsonValue>> result)>;
    void evaluateDetailed(const std::string& script, DetailedCompletion done);
    // Runs body as the body of an async function (it may await) and hands over what it returns
    // once its promise settles.
    void callAsync(const std::string& body, DetailedCompletion done);

    WebKitWebView* view() const { return view_; }

    // The JSON form of a script value; none for undefined, functions and the like.
    static std::optional<JsonValue> toJson(JSCValue* value);

private:
    WebKitWebView* view_;
};

} // namespace lumo
