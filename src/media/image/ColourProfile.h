#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumo {

// Coding-independent colour description (ISO/IEC 23091-2 code points), as HEIF's nclx box and
// PNG's cICP chunk carry it.
struct NclxColour {
    uint16_t primaries = 1; // BT.709
    uint16_t transfer = 13; // sRGB
    uint16_t matrix = 6;    // BT.601
    bool fullRange = true;
    friend bool operator==(const NclxColour&, const NclxColour&) = default;
};

// The colour space an image declares: an embedded ICC profile, a nclx description, both, or
// neither (then readers assume sRGB).
struct ColourProfile {
    std::vector<uint8_t> icc;
    std::optional<NclxColour> nclx;
    bool empty() const { return icc.empty() && !nclx; }
};

namespace ImageColour {
// The colour profile of a JPEG (APP2 ICC_PROFILE segments), PNG (iCCP, cICP), WebP (ICCP) or
// HEIF/HEIC (colr prof/rICC and nclx of the primary picture). Empty when the image declares none or
// cannot be read.
ColourProfile of(std::span<const uint8_t> encoded);
} // namespace ImageColour

} // namespace lumo
