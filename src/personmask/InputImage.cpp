#include "InputImage.h"

#include <libheif/heif.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace lumo::personmask {
namespace {

// Larger pictures are refused rather than allocated (about 268 megapixels).
constexpr int64_t maxPixels = int64_t(1) << 28;

bool plausible(int64_t w, int64_t h) {
    return w > 0 && h > 0 && w * h <= maxPixels;
}

bool startsWith(std::span<const uint8_t> b, const char* magic, size_t at = 0) {
    size_t n = std::strlen(magic);
    return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
}

std::optional<InputImage> decodeJpeg(std::span<const uint8_t> bytes, int minSide) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) {
        return std::nullopt;
    }
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w,
                            &h, &subsampling, &colorspace) != 0 ||
        !plausible(w, h)) {
        return std::nullopt;
    }
    // The smallest DCT scale whose smaller side still has minSide pixels.
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    if (minSide > 0 && factors) {
        int need = std::min({minSide, w, h});
        for (int i = 0; i < count; ++i) {
            const auto& f = factors[i];
            if (f.num > f.denom) {
                continue;
            }
            int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
            if (std::min(sw, sh) >= need &&
                int64_t(sw) * sh < int64_t(TJSCALED(w, best)) * TJSCALED(h, best)) {
                best = f;
            }
        }
    }
    InputImage image;
    image.width = w;
    image.height = h;
    image.pixelsWidth = TJSCALED(w, best);
    image.pixelsHeight = TJSCALED(h, best);
    size_t pixels = size_t(image.pixelsWidth) * size_t(image.pixelsHeight);
    bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    std::vector<uint8_t> raw(pixels * (cmyk ? 4 : 3));
    if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), raw.data(),
                      image.pixelsWidth, 0, image.pixelsHeight, cmyk ? TJPF_CMYK : TJPF_RGB,
                      TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(tj.get()) == TJERR_FATAL) {
        return std::nullopt;
    }
    if (cmyk) {
        // Adobe's inverted CMYK, which is what such JPEGs carry in practice.
        image.rgb.resize(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) {
            unsigned k = raw[4 * i + 3];
            for (int c = 0; c < 3; ++c) {
                image.rgb[3 * i + c] = uint8_t(raw[4 * i + c] * k / 255);
            }
        }
    } else {
        image.rgb = std::move(raw);
    }
    return image;
}

std::optional<InputImage> decodePng(std::span<const uint8_t> bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    if (!plausible(png.width, png.height)) {
        png_image_free(&png);
        return std::nullopt;
    }
    // Transparent areas are composited onto black, the zeroed buffer.
    png.format = PNG_FORMAT_RGB;
    InputImage image;
    image.width = image.pixelsWidth = int(png.width);
    image.height = image.pixelsHeight = int(png.height);
    image.rgb.assign(size_t(png.width) * png.height * 3, 0);
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

std::optional<InputImage> decodeWebp(std::span<const uint8_t> bytes, int minSide) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) ||
        WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) {
        return std::nullopt;
    }
    int w = config.input.width, h = config.input.height;
    if (!plausible(w, h)) {
        return std::nullopt;
    }
    InputImage image;
    image.width = image.pixelsWidth = w;
    image.height = image.pixelsHeight = h;
    int shorter = std::min(w, h);
    if (minSide > 0 && shorter > 2 * minSide) {
        // The decoder scales while decoding; keep the aspect with the smaller side at minSide.
        double s = double(minSide) / shorter;
        image.pixelsWidth = std::max(1, int(w * s + 0.5));
        image.pixelsHeight = std::max(1, int(h * s + 0.5));
        config.options.use_scaling = 1;
        config.options.scaled_width = image.pixelsWidth;
        config.options.scaled_height = image.pixelsHeight;
    }
    image.rgb.resize(size_t(image.pixelsWidth) * image.pixelsHeight * 3);
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.rgb.data();
    config.output.u.RGBA.stride = image.pixelsWidth * 3;
    config.output.u.RGBA.size = image.rgb.size();
    bool ok = WebPDecode(bytes.data(), bytes.size(), &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
    if (!ok) {
        return std::nullopt;
    }
    return image;
}

std::optional<InputImage> decodeHeif(std::span<const uint8_t> bytes) {
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(),
                                                               heif_context_free);
    if (!ctx ||
        heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr)
                .code != heif_error_Ok) {
        return std::nullopt;
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &rawHandle).code != heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(
        rawHandle, heif_image_handle_release);
    if (!plausible(heif_image_handle_get_ispe_width(handle.get()),
                   heif_image_handle_get_ispe_height(handle.get()))) {
        return std::nullopt;
    }
    std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(
        heif_decoding_options_alloc(), heif_decoding_options_free);
    // The stored grid, as for JPEG: rotation and mirroring are not applied.
    options->ignore_transformations = 1;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          options.get())
            .code != heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_image, void (*)(const heif_image*)> img(rawImage, heif_image_release);
    int w = heif_image_get_width(img.get(), heif_channel_interleaved);
    int h = heif_image_get_height(img.get(), heif_channel_interleaved);
    int stride = 0;
    const uint8_t* data =
        heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
    if (!data || !plausible(w, h) || stride < w * 3) {
        return std::nullopt;
    }
    InputImage image;
    image.width = image.pixelsWidth = w;
    image.height = image.pixelsHeight = h;
    image.rgb.resize(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        std::memcpy(image.rgb.data() + size_t(y) * w * 3, data + size_t(y) * stride, size_t(w) * 3);
    }
    return image;
}

} // namespace

std::optional<InputImage> decodeInputImage(std::span<const uint8_t> bytes, int minSide) {
    if (startsWith(bytes, "\xFF\xD8\xFF")) {
        return decodeJpeg(bytes, minSide);
    }
    if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) {
        return decodePng(bytes);
    }
    if (startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) {
        return decodeWebp(bytes, minSide);
    }
    if (startsWith(bytes, "ftyp", 4)) {
        return decodeHeif(bytes);
    }
    return std::nullopt;
}

} // namespace lumo::personmask
