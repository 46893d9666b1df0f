/*
 * Turns packed 8-bit pixels into JPEG, PNG or lossy WebP bytes in memory through libjpeg-turbo,
 * libpng and libwebp. Each encoder first passes its view through one shared check, because the
 * libraries get raw pointers and trust the sizes given with them. The longer JPEG form runs the
 * plain one and then splices metadata segments into the finished stream, so the pixels are coded
 * once. Buffers and structures that a C library allocates are tied to owners at once, so that the
 * early returns release them. No state is kept between calls.
 */
#include "media/image/ImageEncoder.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

namespace lumo {
namespace {
// The product is taken in size_t, since three ints multiplied could overflow for a large picture.
// Surplus bytes after the last row are accepted; a shortfall is not, as the encoders would read
// past the span.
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
    // RGBX has the same four-byte step as RGBA but ignores the fourth byte, which is how alpha is
    // dropped without a copy.
    int format = v.channels == 1 ? TJPF_GRAY : v.channels == 3 ? TJPF_RGB : TJPF_RGBX;
    int subsampling = v.channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out null and no flags set, the library allocates the output buffer itself and reports
    // its address and length.
    int rc = tjCompress2(tj.get(), v.pixels.data(), v.width, v.width * v.channels, v.height, format,
                         &out, &size, subsampling, quality, 0);
    // Taken over before rc is looked at, so a buffer left by a failed call is freed too. It must
    // go back through tjFree, which is why the result is copied into a vector.
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, tjFree);
    if (rc != 0 || !out)
        return std::nullopt;
    return std::vector<uint8_t>(out, out + size);
}

std::optional<std::vector<uint8_t>> JpegEncoder::encode(const PixelView& v, int quality,
                                                        std::span<const uint8_t> exifTiff,
                                                        const ColourProfile& colour) {
    auto jpeg = encode(v, quality);
    if (!jpeg || (exifTiff.empty() && colour.icc.empty()))
        return jpeg;
    constexpr size_t maxPayload = 65533; // a segment's length field counts itself
    std::vector<uint8_t> segments;
    // Appends one marker segment: 0xFF, the marker, a big-endian length that includes its own two
    // bytes, then head and body. Callers must keep head plus body within maxPayload, or the casts
    // would cut the length short.
    auto segment = [&](uint8_t marker, std::span<const uint8_t> head,
                       std::span<const uint8_t> body) {
        size_t length = 2 + head.size() + body.size();
        segments.insert(segments.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length)});
        segments.insert(segments.end(), head.begin(), head.end());
        segments.insert(segments.end(), body.begin(), body.end());
    };
    static constexpr uint8_t exifHead[] = {'E', 'x', 'i', 'f', 0, 0};
    if (!exifTiff.empty()) {
        // EXIF has no way here to continue in a second segment, so a block above 65533 - 6 = 65527
        // bytes fails the whole call instead of being truncated.
        if (exifTiff.size() > maxPayload - sizeof exifHead)
            return std::nullopt;
        segment(0xE1, exifHead, exifTiff);
    }
    // ICC_PROFILE, NUL, sequence number from 1, count: at most 255 pieces.
    constexpr size_t iccHead = 14;
    constexpr size_t piece = maxPayload - iccHead;
    // Rounds up: with 65519 bytes to a piece, a profile of 100000 bytes takes 2 pieces, of 65519
    // and 34481 bytes. An empty profile gives 0, and the loop writes nothing.
    size_t pieces = (colour.icc.size() + piece - 1) / piece;
    if (pieces > 255)
        return std::nullopt;
    for (size_t i = 0; i < pieces; ++i) {
        uint8_t head[iccHead] = {'I',
                                 'C',
                                 'C',
                                 '_',
                                 'P',
                                 'R',
                                 'O',
                                 'F',
                                 'I',
                                 'L',
                                 'E',
                                 0,
                                 uint8_t(i + 1),
                                 uint8_t(pieces)};
        auto body = std::span(colour.icc)
                        .subspan(i * piece, std::min(piece, colour.icc.size() - i * piece));
        segment(0xE2, head, body);
    }
    // After the encoder's JFIF segment, which comes first by its own rules.
    size_t at = 2;
    // The length at bytes 4 and 5 counts from byte 4, so 4 plus it is the first byte after the
    // segment: a length of 16 gives 20. Without an APP0 the new segments go straight after the
    // two-byte start marker.
    if (jpeg->size() > 6 && (*jpeg)[2] == 0xFF && (*jpeg)[3] == 0xE0)
        at = 4 + (size_t((*jpeg)[4]) << 8 | (*jpeg)[5]);
    jpeg->insert(jpeg->begin() + std::ptrdiff_t(std::min(at, jpeg->size())), segments.begin(),
                 segments.end());
    return jpeg;
}

std::optional<std::vector<uint8_t>> PngEncoder::encode(const PixelView& v) {
    if (!consistent(v))
        return std::nullopt;
    png_image png{};
    // libpng's simplified API refuses a structure whose version is not set.
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(v.width);
    png.height = png_uint_32(v.height);
    png.format = v.channels == 1   ? PNG_FORMAT_GRAY
                 : v.channels == 3 ? PNG_FORMAT_RGB
                                   : PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // A macro that takes the structure itself, not its address. It runs the encoder without
    // storing anything to learn the exact size; a row stride of 0 means packed rows, here and in
    // the real write.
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

Result<std::vector<uint8_t>> WebpEncoder::encode(const PixelView& v, int quality) {
    if (!consistent(v) || quality < 0 || quality > 100)
        return Error{"no picture to encode"};
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_PHOTO, float(quality)))
        return Error{"libwebp refused the settings"};
    WebPPicture picture;
    // Must come before the guard and the fields below: it resets the structure, and
    // WebPPictureFree needs an initialised one.
    if (!WebPPictureInit(&picture))
        return Error{"libwebp version mismatch"};
    std::unique_ptr<WebPPicture, decltype(&WebPPictureFree)> owned(&picture, WebPPictureFree);
    picture.width = v.width;
    picture.height = v.height;
    // Has the import fill YUV planes, the form lossy coding works on, instead of ARGB.
    picture.use_argb = 0;
    int imported = 0;
    // libwebp imports no one-channel pixels, so each grey value is written three times: pixel 2
    // fills bytes 6, 7 and 8. The import converts into the picture's own planes, so the buffer may
    // go at the end of this block.
    if (v.channels == 1) {
        std::vector<uint8_t> rgb;
        try {
            rgb.resize(size_t(v.width) * v.height * 3);
        } catch (const std::bad_alloc&) {
            return Error{"out of memory"};
        }
        for (size_t i = 0; i < size_t(v.width) * v.height; ++i)
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = v.pixels[i];
        imported = WebPPictureImportRGB(&picture, rgb.data(), v.width * 3);
    } else if (v.channels == 3) {
        imported = WebPPictureImportRGB(&picture, v.pixels.data(), v.width * 3);
    } else {
        imported = WebPPictureImportRGBA(&picture, v.pixels.data(), v.width * 4);
    }
    if (!imported)
        return Error{"out of memory"};
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // Frees the collected bytes on success and failure alike; the return below copies them out
    // first.
    std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> output(
        &writer, WebPMemoryWriterClear);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture))
        return Error{"libwebp could not encode the picture (error " +
                     std::to_string(int(picture.error_code)) + ")"};
    try {
        return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

} // namespace lumo
