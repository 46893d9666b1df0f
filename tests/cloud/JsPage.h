#pragma once

#include "platform/Json.h"
#include "platform/ScriptTarget.h"

#include <string>
#include <vector>

typedef struct _JSCContext JSCContext;

namespace lumo::test {

// A script target that really evaluates what it is given, in a JavaScriptCore context whose global
// object stands in for the page's window; window.__lumoCloudResult records its arguments.
class JsPage : public ScriptTarget {
public:
    JsPage();
    ~JsPage() override;

    void evaluate(const std::string& script, Completion done = {}) override;

    // Every script evaluated, in order.
    std::vector<std::string> scripts;
    // Scripts that threw, or that were evaluated off the main thread.
    std::vector<std::string> problems;

    // The arguments of each __lumoCloudResult call, as a JSON array.
    std::vector<JsonValue> cloudResults();

private:
    JSCContext* context_;
};

} // namespace lumo::test
