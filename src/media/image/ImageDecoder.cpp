#include "media/image/ImageDecoder.h"

#include "media/image/ColourConversion.h"
#include "media/image/ColourProfile.h"
#include "media/image/Exif.h"
#include "media/image/HeifBounds.h"
#include "media/image/HeifSupport.h"

#include <libheif/heif.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>
#include <new>

namespace lumo::ImageDecoder {
namespace {

int exifOrientation(std::span<const uint8_t> encoded) {
    if (auto tiff = Exif::fromImage(encoded))
        if (auto o = Exif::orientation(*tiff))
            return *o;
    return 1;
}

// Turns stored pixels into the shown picture for an EXIF orientation (2...8). Orientation 6, for
// one, stores the top of the picture in the first column: the picture is the stored one turned a
// quarter clockwise.
void turnUpright(DecodedImage& img) {
    const int o = img.orientation;
    img.orientation = 1;
    if (o < 2 || o > 8)
        return;
    const int w = img.width, h = img.height, n = img.channels;
    // Each orientation is a transposition (5...8) followed by mirroring of the shown picture.
    const bool swaps = o >= 5;
    const bool flipX = o == 2 || o == 3 || o == 6 || o == 7;
    const bool flipY = o == 3 || o == 4 || o == 7 || o == 8;
    const int outW = swaps ? h : w, outH = swaps ? w : h;
    std::vector<uint8_t> out(img.pixels.size());
    for (int r = 0; r < h; ++r) {
        const uint8_t* row = &img.pixels[size_t(r) * w * n];
        for (int c = 0; c < w; ++c) {
            int x = swaps ? r : c, y = swaps ? c : r;
            if (flipX)
                x = outW - 1 - x;
            if (flipY)
                y = outH - 1 - y;
            std::memcpy(&out[(size_t(y) * outW + x) * n], row + size_t(c) * n, size_t(n));
        }
    }
    img.pixels = std::move(out);
    img.width = outW;
    img.height = outH;
}

bool sizeAcceptable(int w, int h) {
    return w > 0 && h > 0 && int64_t(w) * h <= maxPixels;
}

// A picture of w by h within the decode's own budget too.
bool sizeAcceptable(int w, int h, const DecodeOptions& opt) {
    return sizeAcceptable(w, h) && int64_t(w) * h <= opt.maxPixels;
}

// A grey picture (spread over R, G and B) whose profile is a grey one, through it into sRGB.
void fitGreyProfile(DecodedImage& img, std::span<const uint8_t> encoded) {
    auto icc = ImageColour::of(encoded).icc;
    if (ColourConversion::spaceOf(icc) == ColourConversion::Space::grey)
        img.convertedToSrgb = ColourConversion::greyToSrgb(img.pixels, img.channels, icc);
}

bool neutral(const DecodedImage& img) {
    for (size_t i = 0; i + 3 <= img.pixels.size(); i += size_t(img.channels))
        if (img.pixels[i] != img.pixels[i + 1] || img.pixels[i] != img.pixels[i + 2])
            return false;
    return true;
}

using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

struct JpegHeader {
    int width, height, subsampling, colorspace;
};
std::optional<JpegHeader> jpegHeader(tjhandle tj, std::span<const uint8_t> d) {
    JpegHeader h{};
    if (tjDecompressHeader3(tj, d.data(), d.size(), &h.width, &h.height, &h.subsampling,
                            &h.colorspace) != 0)
        return std::nullopt;
    return h;
}

// The decoded size: the strongest reduction whose longer side still reaches the hint.
std::pair<int, int> jpegScaledSize(const JpegHeader& h, int hint) {
    int width = h.width, height = h.height;
    if (hint <= 0)
        return {width, height};
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    int best = std::max(width, height);
    for (int i = 0; i < count; ++i) {
        const auto& f = factors[i];
        if (f.num > f.denom)
            continue;
        int w = TJSCALED(h.width, f), hh = TJSCALED(h.height, f);
        int longer = std::max(w, hh);
        if (longer >= hint && longer < best) {
            best = longer;
            width = w;
            height = hh;
        }
    }
    return {width, height};
}

bool tjSucceeded(tjhandle tj, int rc) {
    // Like the platform decoders, a file with recoverable damage (a truncated scan, stray bytes)
    // gives what could be decoded; only errors fail.
    return rc == 0 || tjGetErrorCode(tj) == TJERR_WARNING;
}

std::optional<DecodedImage> decodeJpeg(std::span<const uint8_t> d, const DecodeOptions& opt) {
    TjHandle tj(tjInitDecompress(), tjDestroy);
    if (!tj)
        return std::nullopt;
    auto h = jpegHeader(tj.get(), d);
    // At the coded size: a progressive file keeps all its coefficients whatever the scale.
    if (!h || !sizeAcceptable(h->width, h->height, opt))
        return std::nullopt;
    auto [width, height] = jpegScaledSize(*h, opt.maxDimensionHint);
    DecodedImage img;
    img.width = width;
    img.height = height;
    img.channels = 3;
    int flags = 0;
    auto ok = [&](int rc) { return tjSucceeded(tj.get(), rc); };
    if (h->colorspace == TJCS_CMYK || h->colorspace == TJCS_YCCK) {
        std::vector<uint8_t> cmyk(size_t(width) * height * 4);
        if (!ok(tjDecompress2(tj.get(), d.data(), d.size(), cmyk.data(), width, 0, height,
                              TJPF_CMYK, flags)))
            return std::nullopt;
        // TurboJPEG hands back the inverted (Adobe) CMYK that such files store. Through the file's
        // profile when asked and it has one; else the plain complement, ink multiplied out of
        // white.
        const size_t n = size_t(width) * height;
        if (opt.fitRgbProfile)
            img.pixels = ColourConversion::invertedCmykToSrgb(cmyk, n, ImageColour::of(d).icc);
        img.convertedToSrgb = !img.pixels.empty();
        if (!img.convertedToSrgb) {
            img.pixels.resize(n * 3);
            for (size_t i = 0; i < n; ++i) {
                unsigned k = cmyk[i * 4 + 3];
                for (int c = 0; c < 3; ++c)
                    img.pixels[i * 3 + c] = uint8_t((cmyk[i * 4 + c] * k + 127) / 255);
            }
        }
    } else {
        img.pixels.resize(size_t(width) * height * 3);
        if (!ok(tjDecompress2(tj.get(), d.data(), d.size(), img.pixels.data(), width, 0, height,
                              TJPF_RGB, flags)))
            return std::nullopt;
        if (h->colorspace == TJCS_GRAY && opt.fitRgbProfile)
            fitGreyProfile(img, d);
    }
    img.orientation = exifOrientation(d);
    return img;
}

// libpng reports errors by longjmp, so the steps that can fail keep no C++ objects of their own
// across the jump: they work on a PngRead that the caller owns.
struct PngRead {
    std::span<const uint8_t> data;
    size_t pos = 8;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_uint_32 width = 0, height = 0;
    int channels = 0;
    bool grey = false; // stored as grey (and spread over R, G and B here)
};

void pngReadBytes(png_structp png, png_bytep out, size_t n) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    if (n > read->data.size() - read->pos)
        png_error(png, "truncated");
    std::memcpy(out, read->data.data() + read->pos, n);
    read->pos += n;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void pngIgnore(png_structp, png_const_charp) {}

// True when a cICP chunk (which libpng does not know) comes before the image data.
bool pngHasCicp(std::span<const uint8_t> d) {
    for (size_t pos = 8; pos + 12 <= d.size();) {
        uint32_t length = uint32_t(d[pos]) << 24 | uint32_t(d[pos + 1]) << 16 |
                          uint32_t(d[pos + 2]) << 8 | d[pos + 3];
        if (std::memcmp(&d[pos + 4], "cICP", 4) == 0)
            return true;
        if (std::memcmp(&d[pos + 4], "IDAT", 4) == 0 || length > d.size() - pos - 12)
            return false;
        pos += 12 + size_t(length);
    }
    return false;
}

// Reads the header and sets up the conversion to 8-bit RGB or RGBA. The tones are those of the
// file's colour space: converted only when a gAMA chunk is the file's one colour statement (a cICP
// or iCCP chunk outranks it, and sRGB means no conversion), and left as stored otherwise, since a
// file without colour chunks is sRGB whatever its depth.
bool pngStart(PngRead& r, bool keepAlpha, bool cicp) {
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_read_info(r.png, r.info);
    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    if (!sizeAcceptable(int(std::min<png_uint_32>(r.width, 1u << 30)),
                        int(std::min<png_uint_32>(r.height, 1u << 30))))
        return false;
    r.grey = !(png_get_color_type(r.png, r.info) & PNG_COLOR_MASK_COLOR);
    png_set_expand(r.png); // palette, grey below 8 bits and tRNS
    png_set_scale_16(r.png);
    png_set_gray_to_rgb(r.png);
    const bool alpha = (png_get_color_type(r.png, r.info) & PNG_COLOR_MASK_ALPHA) ||
                       png_get_valid(r.png, r.info, PNG_INFO_tRNS);
    if (alpha && !keepAlpha)
        png_set_strip_alpha(r.png); // the colours stay as they are, not composited
    double gamma = 0;
    if (!cicp && !png_get_valid(r.png, r.info, PNG_INFO_iCCP) &&
        !png_get_valid(r.png, r.info, PNG_INFO_sRGB) && png_get_gAMA(r.png, r.info, &gamma) &&
        gamma > 0)
        png_set_gamma(r.png, PNG_DEFAULT_sRGB, gamma);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    r.channels = png_get_channels(r.png, r.info);
    return (r.channels == 3 || r.channels == 4) && png_get_bit_depth(r.png, r.info) == 8 &&
           png_get_rowbytes(r.png, r.info) == size_t(r.width) * r.channels;
}

bool pngRows(PngRead& r, png_bytepp rows) {
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_read_image(r.png, rows);
    return true;
}

std::optional<DecodedImage> decodePng(std::span<const uint8_t> d, const DecodeOptions& opt) {
    PngRead r;
    r.data = d;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngIgnore);
    if (!r.png)
        return std::nullopt;
    r.info = png_create_info_struct(r.png);
    std::unique_ptr<PngRead, void (*)(PngRead*)> owner(
        &r, [](PngRead* p) { png_destroy_read_struct(&p->png, &p->info, nullptr); });
    if (!r.info)
        return std::nullopt;
    png_set_read_fn(r.png, &r, pngReadBytes);
    png_set_sig_bytes(r.png, 8);
    if (!pngStart(r, opt.keepAlpha, pngHasCicp(d)) ||
        !sizeAcceptable(int(r.width), int(r.height), opt))
        return std::nullopt;
    DecodedImage img;
    img.width = int(r.width);
    img.height = int(r.height);
    img.channels = r.channels;
    const size_t row = size_t(img.width) * img.channels;
    img.pixels.resize(row * img.height);
    std::vector<png_bytep> rows(size_t(img.height));
    for (int y = 0; y < img.height; ++y)
        rows[size_t(y)] = img.pixels.data() + row * y;
    if (!pngRows(r, rows.data()))
        return std::nullopt;
    if (r.grey && opt.fitRgbProfile)
        fitGreyProfile(img, d);
    img.orientation = exifOrientation(d);
    return img;
}

std::optional<DecodedImage> decodeWebp(std::span<const uint8_t> d, const DecodeOptions& opt) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(d.data(), d.size(), &features) != VP8_STATUS_OK ||
        !sizeAcceptable(features.width, features.height, opt) || features.has_animation)
        return std::nullopt;
    bool alpha = features.has_alpha && opt.keepAlpha;
    DecodedImage img;
    img.width = features.width;
    img.height = features.height;
    img.channels = alpha ? 4 : 3;
    size_t stride = size_t(img.width) * img.channels;
    img.pixels.resize(stride * img.height);
    uint8_t* out = alpha ? WebPDecodeRGBAInto(d.data(), d.size(), img.pixels.data(),
                                              img.pixels.size(), int(stride))
                         : WebPDecodeRGBInto(d.data(), d.size(), img.pixels.data(),
                                             img.pixels.size(), int(stride));
    if (!out)
        return std::nullopt;
    img.orientation = exifOrientation(d);
    return img;
}

std::optional<JpegPlanes> decodePlanes(std::span<const uint8_t> d, const DecodeOptions& opt) {
    TjHandle tj(tjInitDecompress(), tjDestroy);
    if (!tj)
        return std::nullopt;
    auto h = jpegHeader(tj.get(), d);
    if (!h || !sizeAcceptable(h->width, h->height, opt) || h->colorspace == TJCS_CMYK ||
        h->colorspace == TJCS_YCCK)
        return std::nullopt;
    using S = JpegPlanes::Subsampling;
    S sub;
    switch (h->subsampling) {
    case TJSAMP_444:
        sub = S::s444;
        break;
    case TJSAMP_422:
        sub = S::s422;
        break;
    case TJSAMP_420:
        sub = S::s420;
        break;
    case TJSAMP_440:
        sub = S::s440;
        break;
    case TJSAMP_411:
        sub = S::s411;
        break;
    case TJSAMP_GRAY:
        sub = S::grey;
        break;
    default:
        return std::nullopt;
    }
    auto [width, height] = jpegScaledSize(*h, opt.maxDimensionHint);
    JpegPlanes planes;
    planes.width = width;
    planes.height = height;
    planes.subsampling = sub;
    int tjSub = h->subsampling;
    planes.lumaStride = tjPlaneWidth(0, width, tjSub);
    int lumaRows = tjPlaneHeight(0, height, tjSub);
    if (planes.lumaStride <= 0 || lumaRows <= 0)
        return std::nullopt;
    planes.y.resize(size_t(planes.lumaStride) * lumaRows);
    unsigned char* dst[3] = {planes.y.data(), nullptr, nullptr};
    int strides[3] = {planes.lumaStride, 0, 0};
    if (sub != S::grey) {
        planes.chromaWidth = tjPlaneWidth(1, width, tjSub);
        planes.chromaHeight = tjPlaneHeight(1, height, tjSub);
        if (planes.chromaWidth <= 0 || planes.chromaHeight <= 0)
            return std::nullopt;
        size_t chroma = size_t(planes.chromaWidth) * planes.chromaHeight;
        planes.cb.resize(chroma);
        planes.cr.resize(chroma);
        dst[1] = planes.cb.data();
        dst[2] = planes.cr.data();
        strides[1] = strides[2] = planes.chromaWidth;
    }
    if (!tjSucceeded(tj.get(), tjDecompressToYUVPlanes(tj.get(), d.data(), d.size(), dst, width,
                                                       strides, height, 0)))
        return std::nullopt;
    return planes;
}

std::optional<DecodedImage> decodeHeif(std::span<const uint8_t> d, const DecodeOptions& opt) {
    auto primary = heif::primary(d);
    if (!primary)
        return std::nullopt;
    heif_image_handle* handle = primary->second.get();
    const int width = heif_image_handle_get_ispe_width(handle);
    const int height = heif_image_handle_get_ispe_height(handle);
    if (!sizeAcceptable(width, height, opt))
        return std::nullopt;
    bool alpha = heif_image_handle_has_alpha_channel(handle) && opt.keepAlpha;
    // What the declared size claims is checked against what the streams code, and the whole
    // decode (coded pictures, then their conversion to RGB) against the budget, before libheif
    // allocates anything: a small 'ispe' over a large coded picture is refused here.
    auto coded = heif::decodedPixels(d, alpha);
    if (!coded || *coded + int64_t(width) * height > opt.maxPixels)
        return std::nullopt;
    std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
        heif_decoding_options_alloc(), heif_decoding_options_free);
    // Unless asked for the shown picture, the stored one: rotation, mirroring and cropping boxes
    // are left to the caller, as the EXIF orientation is for the other formats.
    options->ignore_transformations = opt.upright ? 0 : 1;
    options->convert_hdr_to_8bit = 1;
    heif_image* raw = nullptr;
    if (heif_decode_image(handle, &raw, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          options.get())
            .code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    int stride = 0;
    const uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane)
        return std::nullopt;
    DecodedImage img;
    img.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    img.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    img.channels = alpha ? 4 : 3;
    if (!sizeAcceptable(img.width, img.height))
        return std::nullopt;
    size_t row = size_t(img.width) * img.channels;
    img.pixels.resize(row * img.height);
    for (int y = 0; y < img.height; ++y)
        std::memcpy(&img.pixels[row * y], plane + size_t(stride) * y, row);
    // libheif spreads a monochrome picture over R, G and B, and does not say it was one.
    if (opt.fitRgbProfile && neutral(img))
        fitGreyProfile(img, d);
    img.orientation = opt.upright ? 1 : exifOrientation(d);
    return img;
}

} // namespace

ImageFormat sniff(std::span<const uint8_t> d) {
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return ImageFormat::Jpeg;
    if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return ImageFormat::Png;
    if (d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 &&
        std::memcmp(&d[8], "WEBP", 4) == 0)
        return ImageFormat::WebP;
    if (d.size() >= 12 && std::memcmp(&d[4], "ftyp", 4) == 0) {
        heif_filetype_result r = heif_check_filetype(d.data(), int(std::min<size_t>(d.size(), 64)));
        if (r == heif_filetype_yes_supported || r == heif_filetype_maybe)
            return ImageFormat::Heif;
    }
    return ImageFormat::Unknown;
}

std::optional<ImageInfo> info(std::span<const uint8_t> d) {
    ImageInfo out;
    out.format = sniff(d);
    switch (out.format) {
    case ImageFormat::Jpeg: {
        TjHandle tj(tjInitDecompress(), tjDestroy);
        auto h = tj ? jpegHeader(tj.get(), d) : std::nullopt;
        if (!h)
            return std::nullopt;
        out.width = h->width;
        out.height = h->height;
        break;
    }
    case ImageFormat::Png: {
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, d.data(), d.size()))
            return std::nullopt;
        out.width = int(std::min<png_uint_32>(png.width, INT32_MAX));
        out.height = int(std::min<png_uint_32>(png.height, INT32_MAX));
        out.hasAlpha = png.format & PNG_FORMAT_FLAG_ALPHA;
        png_image_free(&png);
        break;
    }
    case ImageFormat::WebP: {
        WebPBitstreamFeatures f;
        if (WebPGetFeatures(d.data(), d.size(), &f) != VP8_STATUS_OK)
            return std::nullopt;
        out.width = f.width;
        out.height = f.height;
        out.hasAlpha = f.has_alpha;
        break;
    }
    case ImageFormat::Heif: {
        auto primary = heif::primary(d);
        if (!primary)
            return std::nullopt;
        out.width = heif_image_handle_get_ispe_width(primary->second.get());
        out.height = heif_image_handle_get_ispe_height(primary->second.get());
        out.hasAlpha = heif_image_handle_has_alpha_channel(primary->second.get());
        break;
    }
    case ImageFormat::Unknown:
        return std::nullopt;
    }
    if (out.width <= 0 || out.height <= 0)
        return std::nullopt;
    out.orientation = exifOrientation(d);
    return out;
}

std::optional<JpegPlanes> decodeJpegPlanes(std::span<const uint8_t> encoded,
                                           DecodeOptions options) {
    if (sniff(encoded) != ImageFormat::Jpeg)
        return std::nullopt;
    try {
        return decodePlanes(encoded, options);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<DecodedImage> decode(std::span<const uint8_t> encoded, DecodeOptions options) {
    try {
        std::optional<DecodedImage> img;
        switch (sniff(encoded)) {
        case ImageFormat::Jpeg:
            img = decodeJpeg(encoded, options);
            break;
        case ImageFormat::Png:
            img = decodePng(encoded, options);
            break;
        case ImageFormat::WebP:
            img = decodeWebp(encoded, options);
            break;
        case ImageFormat::Heif:
            img = decodeHeif(encoded, options);
            break;
        case ImageFormat::Unknown:
            return std::nullopt;
        }
        if (img && options.upright)
            turnUpright(*img);
        return img;
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

} // namespace lumo::ImageDecoder
