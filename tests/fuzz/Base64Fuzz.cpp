// libFuzzer target: base64 as the bridge decodes it. What strict decoding accepts has whole groups
// of four and gives three bytes a group less its padding, lenient decoding agrees with it, and
// encoding any bytes decodes back to them.
#include "platform/Base64.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace lumo::Base64;
    auto strict = decodeStrict(text);
    if (strict) {
        const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
        if (size % 4 != 0 || strict->size() != size / 4 * 3 - padding) {
            __builtin_trap();
        }
    }
    auto asText = decodeStrictAsText(text);
    if (bool(asText) != bool(strict) ||
        (asText && std::string(strict->begin(), strict->end()) != *asText)) {
        __builtin_trap();
    }
    std::vector<std::uint8_t> reused(size % 7, 0xAB);
    auto lenient = decodeLenient(text);
    if (bool(lenient) != decodeLenientInto(text, reused) || (lenient && *lenient != reused)) {
        __builtin_trap();
    }
    if (strict && (!lenient || *lenient != *strict)) {
        __builtin_trap();
    }
    auto back = decodeStrict(encode(std::span<const std::uint8_t>(data, size)));
    if (!back || *back != std::vector<std::uint8_t>(data, data + size)) {
        __builtin_trap();
    }
    return 0;
}
