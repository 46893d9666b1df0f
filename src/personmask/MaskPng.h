#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumo::personmask {

// One mask as a segmentation produces it: a single component per pixel, rows bytesPerRow apart.
struct MaskBuffer {
    enum class Format { Float32, Byte };
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
    Format format = Format::Byte;
    const void* base = nullptr;
};

// The mask as base64 text of an 8-bit grey PNG without alpha, width by height. Float values v
// become v * 255 + 0.5 (0.5 when v is not finite), clamped to 0...255 and truncated; any other
// format is copied byte for byte (the first width bytes of each row). None when the buffer has no
// pixels or no memory, or encoding fails.
std::optional<std::string> pngBase64(const MaskBuffer& buffer);

// The PNG itself, for grey bytes packed width by height.
std::optional<std::string> encodeGreyPng(const unsigned char* pixels, int width, int height);

} // namespace lumo::personmask
