/*
 * Compresses raw pixel views to JPEG through libjpeg-turbo or to PNG through libpng's simplified
 * API, entirely in memory. Both encoders run the same size check first, and refused input or a
 * codec failure comes back as an empty optional.
 */
#include "platform/image/ImageEncoder.h"

#include <png.h>
#include <turbojpeg.h>

#include <memory>
#include <new>

namespace lumo {
namespace {
// The product is taken in size_t because width * height could overflow an int. A 4x2 RGB view
// needs at least 24 bytes.
bool consistent(const PixelView& v) {
    return v.width > 0 && v.height > 0 && (v.channels == 1 || v.channels == 3 || v.channels == 4) &&
           v.pixels.size() >= size_t(v.width) * v.height * v.channels;
}
} // namespace

std::optional<std::vector<uint8_t>> JpegEncoder::encode(const PixelView& v, int quality) {
    if (!consistent(v) || quality < 1 || quality > 100)
        return std::nullopt;
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), tjDestroy);
    if (!tj)
        return std::nullopt;
    // A fourth channel is passed as padding, since JPEG stores no alpha.
    int format = v.channels == 1 ? TJPF_GRAY : v.channels == 3 ? TJPF_RGB : TJPF_RGBX;
    int subsampling = v.channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj.get(), v.pixels.data(), v.width, v.width * v.channels, v.height, format,
                         &out, &size, subsampling, quality, 0);
    // tjCompress2 allocates out itself, so tjFree has to release it, on failure too.
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, tjFree);
    if (rc != 0 || !out)
        return std::nullopt;
    return std::vector<uint8_t>(out, out + size);
}

std::optional<std::vector<uint8_t>> PngEncoder::encode(const PixelView& v) {
    if (!consistent(v))
        return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(v.width);
    png.height = png_uint_32(v.height);
    png.format = v.channels == 1   ? PNG_FORMAT_GRAY
                 : v.channels == 3 ? PNG_FORMAT_RGB
                                   : PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Without a buffer libpng does a trial write just to learn the size, so the picture is
    // compressed twice.
    if (!png_image_write_get_memory_size(png, size, 0, v.pixels.data(), 0, nullptr))
        return std::nullopt;
    try {
        std::vector<uint8_t> out(size);
        if (!png_image_write_to_memory(&png, out.data(), &size, 0, v.pixels.data(), 0, nullptr))
            return std::nullopt;
        out.resize(size);
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace lumo
