#pragma once

#include "media/image/ColourProfile.h"
#include "media/image/ImageDecoder.h"
#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumo {

// Packed 8-bit pixels, rows top first: channels 1 (grey), 3 (RGB) or 4 (RGBA, straight alpha).
struct PixelView {
    std::span<const uint8_t> pixels;
    int width = 0;
    int height = 0;
    int channels = 3;
};

namespace JpegEncoder {
// Baseline JPEG at quality 1...100; colour with 4:2:0 chroma, grey as a one-component file; an
// alpha channel is dropped. None when the view is inconsistent or encoding fails.
std::optional<std::vector<uint8_t>> encode(const PixelView& image, int quality = 90);
// The same with an APP1 EXIF segment (exifTiff, a TIFF block, when not empty) and the colour
// profile's ICC data in APP2 segments (a nclx description has no JPEG form and is left out).
std::optional<std::vector<uint8_t>> encode(const PixelView& image, int quality,
                                           std::span<const uint8_t> exifTiff,
                                           const ColourProfile& colour);
} // namespace JpegEncoder

namespace PngEncoder {
// 8-bit grey, RGB or RGBA PNG.
std::optional<std::vector<uint8_t>> encode(const PixelView& image);
} // namespace PngEncoder

namespace WebpEncoder {
// Lossy WebP at quality 0...100 (libwebp's scale), RGB or RGBA; grey is spread to RGB. No
// metadata is written. The failure names libwebp's reason.
Result<std::vector<uint8_t>> encode(const PixelView& image, int quality);
} // namespace WebpEncoder

namespace HeifEncoder {
// One HEVC-coded picture in a HEIC file at lossy quality 0...100 (libheif's scale, the x265
// encoder), RGB or RGBA (alpha as an auxiliary picture), grey as RGB. exifTiff, when not empty, is
// attached as the picture's Exif item (a TIFF block starting "MM" or "II"); the colour profile
// goes into colr boxes (an ICC profile as prof, a nclx description as nclx, which also sets the
// coding's matrix). No orientation or other metadata is written.
// The failure names libheif's reason.
Result<std::vector<uint8_t>> encode(const PixelView& image, int quality,
                                    std::span<const uint8_t> exifTiff = {},
                                    const ColourProfile& colour = {});
// The same from a JPEG's YCbCr samples as decoded, without a round trip through RGB: chroma
// sampled 4:2:0 (4:4:4, 4:2:2 and 4:4:0 are averaged down to it; grey and 4:1:1 are refused),
// coded as full-range BT.601 (which a nclx box then says beside the ICC profile).
Result<std::vector<uint8_t>> encode(const JpegPlanes& planes, int quality,
                                    std::span<const uint8_t> exifTiff = {},
                                    const ColourProfile& colour = {});
// True when an HEVC encoder is available at run time.
bool available();
} // namespace HeifEncoder

} // namespace lumo
