#include "media/image/ImageEncoder.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <new>

namespace lumo::HeifEncoder {
namespace {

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
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane)
        return {nullptr, heif_image_release};
    const int outChannels = alpha ? 4 : 3;
    for (int y = 0; y < v.height; ++y) {
        const uint8_t* src = v.pixels.data() + size_t(y) * v.width * v.channels;
        uint8_t* dst = plane + size_t(y) * stride;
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
    if (!colour.icc.empty() &&
        heif_image_set_raw_color_profile(image, "prof", colour.icc.data(), colour.icc.size())
                .code != heif_error_Ok)
        return false;
    if (colour.nclx) {
        std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> nclx(
            heif_nclx_color_profile_alloc(), heif_nclx_color_profile_free);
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

Error failure(const char* what, const heif_error& e) {
    return Error{std::string("HEIC ") + what + ": " + (e.message ? e.message : "libheif error")};
}

} // namespace

bool available() {
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

Result<std::vector<uint8_t>> encode(const PixelView& v, int quality,
                                    std::span<const uint8_t> exifTiff,
                                    const ColourProfile& colour) {
    if (v.width <= 0 || v.height <= 0 || (v.channels != 1 && v.channels != 3 && v.channels != 4) ||
        v.pixels.size() < size_t(v.width) * v.height * v.channels || quality < 0 || quality > 100)
        return Error{"no picture to encode"};
    try {
        std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(),
                                                                        heif_context_free);
        if (!ctx)
            return Error{"out of memory"};
        heif_encoder* rawEncoder = nullptr;
        if (auto e =
                heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder);
            e.code != heif_error_Ok)
            return failure("no HEVC encoder", e);
        std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(
            rawEncoder, heif_encoder_release);
        if (auto e = heif_encoder_set_lossy_quality(encoder.get(), quality);
            e.code != heif_error_Ok)
            return failure("quality refused", e);

        Image image = imageOf(v);
        if (!image)
            return Error{"the picture cannot be handed to libheif"};
        if (!setColour(image.get(), colour))
            return Error{"the colour profile cannot be handed to libheif"};

        std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> options(
            heif_encoding_options_alloc(), heif_encoding_options_free);
        if (!options)
            return Error{"out of memory"};
        if (colour.nclx) {
            // libheif leaves nclx out by default (sRGB is then assumed); a declared one is kept,
            // beside the ICC profile when there is one.
            options->macOS_compatibility_workaround_no_nclx_profile = 0;
            options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
        }
        heif_image_handle* rawHandle = nullptr;
        if (auto e = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(),
                                               &rawHandle);
            e.code != heif_error_Ok)
            return failure("encoding failed", e);
        std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
            rawHandle, heif_image_handle_release);
        // libheif finds the TIFF header and writes the offset field of the Exif item itself.
        if (!exifTiff.empty()) {
            auto e = heif_context_add_exif_metadata(ctx.get(), handle.get(), exifTiff.data(),
                                                    int(exifTiff.size()));
            if (e.code != heif_error_Ok)
                return failure("EXIF refused", e);
        }

        std::vector<uint8_t> out;
        heif_writer writer{1, appendTo};
        if (auto e = heif_context_write(ctx.get(), &writer, &out); e.code != heif_error_Ok)
            return failure("writing failed", e);
        return out;
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

} // namespace lumo::HeifEncoder
