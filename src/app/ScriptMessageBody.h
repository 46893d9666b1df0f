#pragma once

#include "bridge/BridgeDispatcher.h"

#include <jsc/jsc.h>

namespace lumo {

// A posted message read straight from the script engine's value, one property at a time: a
// message costs what its row reads, whatever else the page put in it (a sparse array of ten
// million slots, deep nesting). Main thread only, and only while the value is alive.
class ScriptMessageBody final : public MessageBody {
public:
    explicit ScriptMessageBody(JSCValue* value) : value_(value) {}

    // A plain dictionary: not an array, a function, null, or a value that serialises as
    // something else (a Date, through its toJSON).
    bool isObject() const override;
    std::optional<std::string> text(const char* key) const override;
    std::optional<double> number(const char* key) const override;
    // Decoded by the value's own engine into a byte array that use reads in place: taking a long
    // text out of the engine as UTF-8 costs many times more than the engine's native decoder.
    // A text that is not strict base64 takes the lenient way through UTF-8.
    bool base64(const char* key,
                const std::function<void(std::span<const std::uint8_t>)>& use) const override;

private:
    JSCValue* value_;
};

} // namespace lumo
