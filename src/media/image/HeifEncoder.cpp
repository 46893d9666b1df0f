/*
 * Encodes a picture to HEIC through libheif, either from interleaved pixels or straight from a
 * JPEG's decoded planes. Both encode functions check their input, build a heif_image, attach its
 * colour with setColour and hand over to encodeImage, which runs the HEVC encoder, adds the EXIF
 * block and collects the file in a vector. Colour has to be set before encodeImage, since that is
 * where the image is coded. The libheif objects are held in unique_ptrs with their matching
 * release functions, so the early returns free them, and failures come back as an Error with a
 * message.
 */
#include "media/image/ImageEncoder.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace lumo::HeifEncoder {
namespace {

// libheif's write callback: userdata is the vector that encodeImage passes to heif_context_write.
// Appending keeps the file whole if the data comes in several pieces.
heif_error appendTo(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<std::vector<uint8_t>*>(userdata);
    auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

using Image = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

// The pixels as an interleaved RGB or RGBA image (grey is spread to RGB); null when libheif
// refuses.
Image imageOf(const PixelView& v) {
    // Three channels and grey both become RGB; four become RGBA, so the alpha stays with the
    // picture.
    bool alpha = v.channels == 4;
    heif_image* rawImage = nullptr;
    if (heif_image_create(v.width, v.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          &rawImage)
            .code != heif_error_Ok)
        return {nullptr, heif_image_release};
    Image image(rawImage, heif_image_release);
    if (heif_image_add_plane(image.get(), heif_channel_interleaved, v.width, v.height, 8).code !=
        heif_error_Ok)
        return {nullptr, heif_image_release};
    // libheif may pad its rows, so the stride it reports is used for the destination, while the
    // source rows lie end to end. This is why the copy goes row by row.
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane)
        return {nullptr, heif_image_release};
    const int outChannels = alpha ? 4 : 3;
    for (int y = 0; y < v.height; ++y) {
        const uint8_t* src = v.pixels.data() + size_t(y) * v.width * v.channels;
        uint8_t* dst = plane + size_t(y) * stride;
        // encode lets in 1, 3 or 4 channels, so a count that differs from outChannels can only be
        // grey.
        if (v.channels == outChannels) {
            std::memcpy(dst, src, size_t(v.width) * outChannels);
        } else { // grey
            for (int x = 0; x < v.width; ++x)
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
        }
    }
    return image;
}

// The ICC profile and the nclx description of colour, on image; false when libheif refuses.
bool setColour(heif_image* image, const ColourProfile& colour) {
    // An empty ICC profile and an absent nclx are both skipped; with neither, the image is left as
    // it is and the result is true.
    if (!colour.icc.empty() &&
        heif_image_set_raw_color_profile(image, "prof", colour.icc.data(), colour.icc.size())
                .code != heif_error_Ok)
        return false;
    if (colour.nclx) {
        std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> nclx(
            heif_nclx_color_profile_alloc(), heif_nclx_color_profile_free);
        // The setters can refuse a value, so each result is checked; a refused code fails the
        // encode instead of producing a file with a wrong description.
        if (!nclx ||
            heif_nclx_color_profile_set_color_primaries(nclx.get(), colour.nclx->primaries).code !=
                heif_error_Ok ||
            heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), colour.nclx->transfer)
                    .code != heif_error_Ok ||
            heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), colour.nclx->matrix).code !=
                heif_error_Ok)
            return false;
        nclx->full_range_flag = colour.nclx->fullRange;
        if (heif_image_set_nclx_color_profile(image, nclx.get()).code != heif_error_Ok)
            return false;
    }
    return true;
}

// Puts the failed step ahead of libheif's own message, as in "HEIC encoding failed: ...", with a
// fixed text when the message is null.
Error failure(const char* what, const heif_error& e) {
    return Error{std::string("HEIC ") + what + ": " + (e.message ? e.message : "libheif error")};
}

// A chroma plane of width x height brought to outWidth x outHeight (each half or the same), each
// sample the mean of those it covers.
std::vector<uint8_t> halvedChroma(const std::vector<uint8_t>& plane, int width, int height,
                                  int outWidth, int outHeight) {
    // A factor of 1 leaves that direction as it is. 4:4:4 chroma is halved both ways, 4:2:2 only
    // in height, its width being half already.
    const int fx = width > outWidth ? 2 : 1, fy = height > outHeight ? 2 : 1;
    std::vector<uint8_t> out(size_t(outWidth) * outHeight);
    for (int y = 0; y < outHeight; ++y) {
        // Clamping to the last row and column covers odd sizes: with width 5 brought to 3, the
        // last output sample takes column 4 twice instead of reading column 5.
        const uint8_t* row0 = &plane[size_t(std::min(y * fy, height - 1)) * width];
        const uint8_t* row1 = &plane[size_t(std::min(y * fy + fy - 1, height - 1)) * width];
        for (int x = 0; x < outWidth; ++x) {
            const int x0 = std::min(x * fx, width - 1), x1 = std::min(x * fx + fx - 1, width - 1);
            // The + 2 rounds to nearest: 10, 11, 11, 11 give 45 / 4 = 11. Where a direction is not
            // halved its samples count twice, so the mean stays right.
            out[size_t(y) * outWidth + x] =
                uint8_t((row0[x0] + row0[x1] + row1[x0] + row1[x1] + 2) / 4);
        }
    }
    return out;
}

// Encodes image (with its colour already set) into a HEIC file with the EXIF block.
Result<std::vector<uint8_t>> encodeImage(heif_image* image, int quality,
                                         std::span<const uint8_t> exifTiff, bool withNclx) {
    // Declared first and therefore destroyed last, after the handle, options and encoder obtained
    // below.
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(),
                                                                    heif_context_free);
    if (!ctx)
        return Error{"out of memory"};
    heif_encoder* rawEncoder = nullptr;
    if (auto e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder);
        e.code != heif_error_Ok)
        return failure("no HEVC encoder", e);
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder,
                                                                           heif_encoder_release);
    if (auto e = heif_encoder_set_lossy_quality(encoder.get(), quality); e.code != heif_error_Ok)
        return failure("quality refused", e);
    // x265's "medium" instead of libheif's "slow": half the time for a still photo, at the same
    // quality setting the same size and the same SSIM (to three decimals on a 12-megapixel photo).
    // Another HEVC encoder without such a preset keeps its own ways.
    heif_encoder_set_parameter_string(encoder.get(), "preset", "medium");
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    if (!options)
        return Error{"out of memory"};
    if (withNclx) {
        // libheif leaves nclx out by default (sRGB is then assumed); a declared one is kept,
        // beside the ICC profile when there is one.
        options->macOS_compatibility_workaround_no_nclx_profile = 0;
        options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    }
    heif_image_handle* rawHandle = nullptr;
    if (auto e =
            heif_context_encode_image(ctx.get(), image, encoder.get(), options.get(), &rawHandle);
        e.code != heif_error_Ok)
        return failure("encoding failed", e);
    // The EXIF block is attached through this handle, so it can be added only once the image has
    // been encoded, and before the file is written.
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
        rawHandle, heif_image_handle_release);
    // libheif finds the TIFF header and writes the offset field of the Exif item itself.
    if (!exifTiff.empty()) {
        auto e = heif_context_add_exif_metadata(ctx.get(), handle.get(), exifTiff.data(),
                                                int(exifTiff.size()));
        if (e.code != heif_error_Ok)
            return failure("EXIF refused", e);
    }
    // The file is assembled in memory; appendTo receives &out as its userdata.
    std::vector<uint8_t> out;
    heif_writer writer{1, appendTo};
    if (auto e = heif_context_write(ctx.get(), &writer, &out); e.code != heif_error_Ok)
        return failure("writing failed", e);
    return out;
}

} // namespace

// Asks whether the libheif in use has an HEVC encoder. Without one, encodeImage fails when it
// requests the encoder.
bool available() {
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

Result<std::vector<uint8_t>> encode(const PixelView& v, int quality,
                                    std::span<const uint8_t> exifTiff,
                                    const ColourProfile& colour) {
    // The sides are tested for being positive before they are multiplied, as a negative int turned
    // into size_t would become huge. More pixel data than needed is accepted; quality runs from 0
    // to 100, both included.
    if (v.width <= 0 || v.height <= 0 || (v.channels != 1 && v.channels != 3 && v.channels != 4) ||
        v.pixels.size() < size_t(v.width) * v.height * v.channels || quality < 0 || quality > 100)
        return Error{"no picture to encode"};
    // Allocation failures in the vectors and strings used below become an ordinary Error, so
    // callers have one way to handle them.
    try {
        Image image = imageOf(v);
        if (!image)
            return Error{"the picture cannot be handed to libheif"};
        if (!setColour(image.get(), colour))
            return Error{"the colour profile cannot be handed to libheif"};
        return encodeImage(image.get(), quality, exifTiff, colour.nclx.has_value());
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

Result<std::vector<uint8_t>> encode(const JpegPlanes& planes, int quality,
                                    std::span<const uint8_t> exifTiff,
                                    const ColourProfile& colour) {
    using S = JpegPlanes::Subsampling;
    // Grey has no chroma planes to pass on. 4:1:1 has chroma at a quarter of the width, and
    // halvedChroma can halve a plane or keep it, but not widen it.
    if (planes.width <= 0 || planes.height <= 0 || planes.subsampling == S::grey ||
        planes.subsampling == S::s411 || quality < 0 || quality > 100 ||
        planes.cb.size() != planes.cr.size() ||
        planes.y.size() < size_t(planes.lumaStride) * planes.height ||
        planes.cb.size() < size_t(planes.chromaWidth) * planes.chromaHeight)
        return Error{"no picture to encode"};
    try {
        // Chroma at half the picture's size both ways, as HEVC's 4:2:0 codes it.
        const int cw = (planes.width + 1) / 2, ch = (planes.height + 1) / 2;
        // These own the reduced planes when a reduction is needed. cbData and crData point into
        // them or into the caller's planes, so both vectors have to live until the rows are copied
        // below.
        std::vector<uint8_t> cb, cr;
        const uint8_t* cbData = planes.cb.data();
        const uint8_t* crData = planes.cr.data();
        // Chroma already at half size both ways is used in place without a copy. Odd sizes round
        // up: a picture 5 wide has chroma 3 wide.
        if (planes.chromaWidth != cw || planes.chromaHeight != ch) {
            cb = halvedChroma(planes.cb, planes.chromaWidth, planes.chromaHeight, cw, ch);
            cr = halvedChroma(planes.cr, planes.chromaWidth, planes.chromaHeight, cw, ch);
            cbData = cb.data();
            crData = cr.data();
        }
        heif_image* raw = nullptr;
        if (heif_image_create(planes.width, planes.height, heif_colorspace_YCbCr, heif_chroma_420,
                              &raw)
                .code != heif_error_Ok)
            return Error{"the picture cannot be handed to libheif"};
        Image image(raw, heif_image_release);
        // Chroma rows lie end to end, so their stride equals their width cw; luma has a stride of
        // its own.
        struct Plane {
            heif_channel channel;
            int width, height, stride;
            const uint8_t* data;
        } sources[] = {
            {heif_channel_Y, planes.width, planes.height, planes.lumaStride, planes.y.data()},
            {heif_channel_Cb, cw, ch, cw, cbData},
            {heif_channel_Cr, cw, ch, cw, crData},
        };
        for (const auto& p : sources) {
            if (heif_image_add_plane(image.get(), p.channel, p.width, p.height, 8).code !=
                heif_error_Ok)
                return Error{"the picture cannot be handed to libheif"};
            int stride = 0;
            uint8_t* dst = heif_image_get_plane(image.get(), p.channel, &stride);
            if (!dst)
                return Error{"the picture cannot be handed to libheif"};
            // Copies the visible width of each row, since the strides of source and destination
            // may differ.
            for (int y = 0; y < p.height; ++y)
                std::memcpy(dst + size_t(y) * stride, p.data + size_t(y) * p.stride,
                            size_t(p.width));
        }
        // The samples are JPEG's: full-range BT.601, which the coding has to say.
        ColourProfile described = colour;
        // Replaces an nclx given by the caller, while the ICC profile copied from colour stays.
        described.nclx = NclxColour{1, 13, 6, true};
        if (!setColour(image.get(), described))
            return Error{"the colour profile cannot be handed to libheif"};
        // True without a test, unlike in the other encode, because an nclx has just been set;
        // encodeImage then keeps it in the file, beside an ICC profile if there is one.
        return encodeImage(image.get(), quality, exifTiff, true);
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

} // namespace lumo::HeifEncoder
