#pragma once

#include "zip/MiniZip.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace lumo::test {

inline bool contains(const std::uint8_t* haystack, size_t size, const void* needle, size_t n) {
    return n == 0 || ::memmem(haystack, size, needle, n) != nullptr;
}

// What must hold for the reader's result on any input; "" when it does, else what broke.
inline std::string zipInvariantFailure(const std::uint8_t* bytes, size_t size,
                                       const std::vector<ZipItem>& items) {
    if (items.size() > 65535) {
        return "more entries than the end record can announce";
    }
    for (const auto& item : items) {
        if (item.data.size() > size) {
            return "entry larger than the archive";
        }
        if (item.name.size() > 65535) {
            return "name longer than a header can hold";
        }
        // Names and data are copies of bytes that stand in the archive.
        if (!contains(bytes, size, item.name.data(), item.name.size())) {
            return "name not taken from the archive";
        }
        if (!contains(bytes, size, item.data.data(), item.data.size())) {
            return "data not taken from the archive";
        }
    }
    auto again = MiniZip::read(std::span<const std::uint8_t>(bytes, size));
    if (again.size() != items.size()) {
        return "not deterministic";
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (again[i].name != items[i].name || again[i].data != items[i].data) {
            return "not deterministic";
        }
    }
    return "";
}

} // namespace lumo::test
