#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumo::personmask {

// A picture decoded for segmentation: RGB, 8 bits per channel, packed rows, in the file's stored
// pixel grid (an orientation tag is not applied). It may be decoded at a reduced scale: width and
// height give the stored size, pixelsWidth and pixelsHeight what was decoded.
struct InputImage {
    int width = 0;
    int height = 0;
    int pixelsWidth = 0;
    int pixelsHeight = 0;
    std::vector<uint8_t> rgb;
};

// Decodes a JPEG, PNG, WebP or HEIF/HEIC file. minSide is how many pixels the smaller decoded side
// needs at least (decoders that can scale stop there); 0 decodes at full size. None when the bytes
// are not such an image, are damaged, or describe an implausibly large picture.
std::optional<InputImage> decodeInputImage(std::span<const uint8_t> bytes, int minSide);

} // namespace lumo::personmask
