/*
 * Packs a mask of floats or bytes, whose rows may be padded, into tight grey bytes, compresses
 * them to a PNG in memory with libpng and returns that as base64 text. The packing step lets the
 * encoder assume that each row starts exactly width bytes after the previous one.
 */
#include "MaskPng.h"

#include "platform/Base64.h"

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace lumo::personmask {
namespace {

// libpng hands over the output in pieces; the io pointer set by png_set_write_fn is the string
// that collects them.
void appendBytes(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// 0.5 gives 128.0 and so 128; 1 gives 255.5 and is capped at 255. Infinity of either sign ends at
// 0, like NaN. Both range checks must precede the cast, since converting an out-of-range float to
// uint8_t is undefined.
uint8_t fromFloat(float v) {
    float scaled = std::isfinite(v) ? v * 255.f + 0.5f : 0.5f;
    if (!(scaled > 0.f)) {
        return 0;
    }
    if (scaled >= 255.f) {
        return 255;
    }
    return static_cast<uint8_t>(scaled); // truncates toward zero
}

} // namespace

std::optional<std::string> encodeGreyPng(const unsigned char* pixels, int width, int height) {
    if (width <= 0 || height <= 0 || !pixels) {
        return std::nullopt;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        return std::nullopt;
    }
    png_infop info = png_create_info_struct(png);
    std::string out;
    std::vector<png_const_bytep> rows(static_cast<size_t>(height));
    // libpng reports errors by jumping back to this setjmp, so everything after it shares this
    // cleanup. out and rows are constructed before it, because a jump past a C++ object's
    // construction would skip its destructor.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, appendBytes, flushNothing);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Masks are mostly flat areas: the Up filter leaves runs of zeros that run-length deflate
    // packs as small as the defaults do (a 1024 x 768 person mask: 45 KB against 43 KB) in a fifth
    // of the time.
    png_set_compression_level(png, 3);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    for (int y = 0; y < height; ++y) {
        // The rows point into the caller's pixels without a copy, so pixels must stay valid until
        // png_write_image returns.
        rows[size_t(y)] = pixels + size_t(y) * size_t(width);
    }
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::optional<std::string> pngBase64(const MaskBuffer& buffer) {
    if (buffer.width <= 0 || buffer.height <= 0 || !buffer.base) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(size_t(buffer.width) * size_t(buffer.height), 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const auto* base = static_cast<const unsigned char*>(buffer.base);
    for (int y = 0; y < buffer.height; ++y) {
        // The source advances by bytesPerRow and the target by width, which drops any row padding.
        // For Float32, bytesPerRow counts bytes, so it must be at least 4 * width.
        const unsigned char* row = base + size_t(y) * buffer.bytesPerRow;
        uint8_t* dst = bytes.data() + size_t(y) * size_t(buffer.width);
        if (buffer.format == MaskBuffer::Format::Float32) {
            for (int x = 0; x < buffer.width; ++x) {
                float v;
                // Copying the four bytes avoids reading a float through a pointer that may not be
                // aligned for it.
                std::memcpy(&v, row + size_t(x) * 4, 4);
                dst[x] = fromFloat(v);
            }
        } else {
            std::memcpy(dst, row, size_t(buffer.width));
        }
    }
    auto png = encodeGreyPng(bytes.data(), buffer.width, buffer.height);
    if (!png) {
        return std::nullopt;
    }
    return Base64::encode(*png);
}

} // namespace lumo::personmask
