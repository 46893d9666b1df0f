#include "InputImage.h"

#include "media/image/ImageDecoder.h"

#include <algorithm>

namespace lumo::personmask {
namespace {
// What one mask request may decode: a 48-megapixel photo, with room; a larger one is refused
// rather than decoded for a mask of a few hundred pixels a side.
constexpr int64_t maxRequestPixels = int64_t(1) << 26;
} // namespace

std::optional<InputImage> decodeInputImage(std::span<const uint8_t> bytes, int minSide) {
    auto info = ImageDecoder::info(bytes);
    if (!info || info->width <= 0 || info->height <= 0) {
        return std::nullopt;
    }
    DecodeOptions options;
    options.keepAlpha = false;
    options.maxPixels = maxRequestPixels;
    if (minSide > 0) {
        // The decoder's hint bounds the longer side; ask for enough that the shorter one keeps
        // minSide pixels too.
        int64_t longer = std::max(info->width, info->height);
        int64_t shorter = std::min(info->width, info->height);
        options.maxDimensionHint =
            int(std::min<int64_t>(longer, (int64_t(minSide) * longer + shorter - 1) / shorter));
    }
    auto decoded = ImageDecoder::decode(bytes, options);
    if (!decoded || decoded->width <= 0 || decoded->height <= 0 ||
        (decoded->channels != 3 && decoded->channels != 4)) {
        return std::nullopt;
    }
    InputImage image;
    image.width = info->width;
    image.height = info->height;
    image.pixelsWidth = decoded->width;
    image.pixelsHeight = decoded->height;
    if (decoded->channels == 3) {
        image.rgb = std::move(decoded->pixels);
    } else {
        size_t pixels = size_t(decoded->width) * size_t(decoded->height);
        image.rgb.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) {
            std::copy_n(&decoded->pixels[4 * i], 3, &image.rgb[3 * i]);
        }
    }
    if (image.rgb.size() != size_t(image.pixelsWidth) * size_t(image.pixelsHeight) * 3) {
        return std::nullopt;
    }
    return image;
}

} // namespace lumo::personmask
