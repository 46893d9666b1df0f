#pragma once
// Pictures whose ICC profile describes grey or CMYK samples, brought into sRGB through that profile
// (LittleCMS), so that RGB-coded results never carry a profile of another colour space.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo::ColourConversion {

enum class Space { rgb, grey, cmyk, other };

// The colour space of an ICC profile's data, from its header; other for anything unreadable.
Space spaceOf(std::span<const uint8_t> icc);

// LittleCMS's sRGB profile, which pictures converted here carry.
const std::vector<uint8_t>& srgbProfile();

// Turns pixels (channels 3 or 4, grey spread over R, G and B) whose grey tones icc describes into
// sRGB in place; alpha is kept. False, with the pixels unchanged, when icc is no usable grey
// profile.
bool greyToSrgb(std::span<uint8_t> pixels, int channels, std::span<const uint8_t> icc);

// CMYK samples as Adobe JPEGs store them (inverted: 0 is full ink) through the CMYK profile icc
// into packed RGB. Empty when icc is no usable CMYK profile.
std::vector<uint8_t> invertedCmykToSrgb(std::span<const uint8_t> cmyk, std::size_t pixelCount,
                                        std::span<const uint8_t> icc);

} // namespace lumo::ColourConversion
