#pragma once

#include "Json.h"

#include <functional>
#include <optional>
#include <string>

namespace lumo {

// Something that evaluates script expressions in the page: the shell's web view. Subsystems that
// call page callbacks hold it through a std::weak_ptr and do nothing once it is gone. Main thread
// only.
class ScriptTarget {
public:
    virtual ~ScriptTarget() = default;

    // Evaluates script in the page's main frame. done (optional) receives the result converted to a
    // JSON value, or none on an evaluation error or a result that has no JSON form; it runs on the
    // main thread.
    using Completion = std::function<void(std::optional<JsonValue>)>;
    virtual void evaluate(const std::string& script, Completion done = {}) = 0;
};

// An answer to one page request given as the value of the request's promise (the bridge's
// message reply), instead of through a page callback. Called at most once, on the main thread.
// Empty when the page asked for a callback.
using PageAnswer = std::function<void(const JsonValue& value)>;

} // namespace lumo
