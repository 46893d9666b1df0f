// libFuzzer target: the image decoder's front (format sniffing, the size without decoding, and
// decoding within a small pixel budget) on arbitrary bytes. A decoded picture is what it says it
// is, and never more than the budget allowed.
#include "media/image/ImageDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    (void)lumo::ImageDecoder::sniff(bytes);
    (void)lumo::ImageDecoder::info(bytes);
    // A small budget keeps each run short; a bomb must be refused before it allocates.
    lumo::DecodeOptions options;
    options.maxPixels = 1 << 20;
    options.upright = size % 2 == 1;
    options.keepAlpha = size % 3 != 0;
    if (auto image = lumo::ImageDecoder::decode(bytes, options)) {
        const std::int64_t pixels = std::int64_t(image->width) * image->height;
        if (image->width <= 0 || image->height <= 0 || pixels > options.maxPixels ||
            image->pixels.size() != std::size_t(pixels) * std::size_t(image->channels)) {
            __builtin_trap();
        }
    }
    options.maxDimensionHint = 64;
    if (auto planes = lumo::ImageDecoder::decodeJpegPlanes(bytes, options)) {
        if (planes->y.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
