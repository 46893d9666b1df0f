// libFuzzer target: the file-name rules for names from outside. A safe name is one component a
// folder of ours can hold: not empty, not "." or "..", no "/" and no control character, within
// the longest name the file systems take.
#include "platform/FileNames.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    using namespace lumo::FileNames;
    std::string safe = safeName(name, "file");
    if (safe.empty() || safe == "." || safe == ".." || safe.size() > maxBytes ||
        safe.find('/') != std::string::npos) {
        __builtin_trap();
    }
    for (char c : safe) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            __builtin_trap();
        }
    }
    if (lastComponent(name).find('/') != std::string_view::npos) {
        __builtin_trap();
    }
    (void)extension(name);
    (void)withoutExtension(name);
    (void)stem(name);
    (void)lowerExtension(name);
    (void)withoutControls(name);
    const std::size_t limit = size % 300;
    std::string cut = truncated(name, limit);
    if (cut.size() > limit || name.substr(0, cut.size()) != cut) {
        __builtin_trap();
    }
    if (fitted(name, limit + 16).size() > limit + 16 ||
        shortened(name, size / 2, limit + 16).size() > limit + 16) {
        __builtin_trap();
    }
    return 0;
}
