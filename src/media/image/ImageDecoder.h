#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumo {

enum class ImageFormat { Unknown, Jpeg, Png, WebP, Heif };

// A decoded picture in its stored layout: 8 bits per component, rows top first, packed
// (width * channels bytes per row). channels is 3 (RGB) or 4 (RGBA, straight alpha).
struct DecodedImage {
    int width = 0;
    int height = 0;
    int channels = 3;
    std::vector<uint8_t> pixels;
    // The EXIF orientation tag (1...8) as found in the file, which the pixels do not have applied;
    // 1 for a picture decoded upright.
    int orientation = 1;
    // True when the pixels were brought into sRGB from the grey or CMYK space of the file's ICC
    // profile (DecodeOptions::fitRgbProfile); they then fit ColourConversion::srgbProfile().
    bool convertedToSrgb = false;
};

namespace ImageDecoder {
// Pictures above this many pixels are refused rather than allocated.
inline constexpr int64_t maxPixels = int64_t(1) << 28;
} // namespace ImageDecoder

struct DecodeOptions {
    // 0 decodes at full size. Otherwise the decoder may pick a reduced scale (JPEG: 1/2, 1/4,
    // 1/8) whose longer side is still at least this many pixels; callers scale the rest.
    int maxDimensionHint = 0;
    // False gives RGB even for a picture with transparency (the alpha channel is dropped).
    bool keepAlpha = true;
    // True turns the pixels the way the picture is shown: the EXIF orientation of a JPEG, PNG or
    // WebP, the rotation, mirroring and cropping boxes of a HEIF (whose EXIF orientation, by the
    // format's rules, is informative only). The result's orientation is then 1.
    bool upright = false;
    // The most pixels this decode may allocate in all, counted from what the file codes before
    // anything is decoded: the picture at its coded size, and for a HEIF its grid's canvas, every
    // tile and the alpha plane, and the picture converted to RGB. A file past it is refused.
    int64_t maxPixels = ImageDecoder::maxPixels;
    // True converts a grey or CMYK picture whose ICC profile describes it into sRGB through that
    // profile, so that the RGB pixels never stand beside a profile of another colour space.
    bool fitRgbProfile = false;
};

struct ImageInfo {
    ImageFormat format = ImageFormat::Unknown;
    int width = 0; // stored size, before any orientation
    int height = 0;
    bool hasAlpha = false;
    int orientation = 1;
};

// A JPEG's YCbCr planes as coded (full-range BT.601 values, the file's chroma subsampling), for
// callers that go on to video and need no RGB in between. grey files have only the y plane.
struct JpegPlanes {
    enum class Subsampling { s444, s422, s420, s440, s411, grey };
    int width = 0;
    int height = 0;
    Subsampling subsampling = Subsampling::s420;
    // Plane sizes: the luma plane is padded to whole chroma samples; rows are packed.
    int lumaStride = 0;
    int chromaWidth = 0; // of each chroma plane
    int chromaHeight = 0;
    std::vector<uint8_t> y, cb, cr;
};

namespace ImageDecoder {

// The format told by the file's first bytes.
ImageFormat sniff(std::span<const uint8_t> encoded);

// Format and stored size without decoding the pixels.
std::optional<ImageInfo> info(std::span<const uint8_t> encoded);

// Decodes the first (primary) picture of a JPEG, PNG, WebP or HEIF/HEIC file. None when the data
// is not such an image, is damaged, is larger than maxPixels or would take more than
// options.maxPixels to decode, or codes a larger picture than it declares (a HEIF item whose
// coded stream is larger than its 'ispe'); all of that is known before decoding starts.
std::optional<DecodedImage> decode(std::span<const uint8_t> encoded, DecodeOptions options = {});

// The YCbCr planes of a JPEG (any scale as for decode). None for other formats, damaged data, and
// CMYK or YCCK files, which have no such planes.
std::optional<JpegPlanes> decodeJpegPlanes(std::span<const uint8_t> encoded,
                                           DecodeOptions options = {});

} // namespace ImageDecoder
} // namespace lumo
