/*
 * Turns a HEIC or HEIF still into a JPEG that the page receives in its place. render() reads the
 * whole file into memory, decodes the primary image to interleaved RGB, packs the rows, encodes
 * them and writes the result next to the source. Each failing step returns none, and the item
 * passed in is left as it was.
 */
#include "StillRendition.h"

#include "media/image/HeifSupport.h"
#include "media/image/ImageEncoder.h"
#include "platform/FileNames.h"
#include "platform/Files.h"

#include <algorithm>
#include <memory>

namespace lumo::StillRendition {

namespace fs = std::filesystem;

bool needed(const PickedItem& item) {
    return item.mime == "image/heic" || item.mime == "image/heif";
}

std::optional<PickedItem> render(const PickedItem& item, int quality) {
    auto bytes = Files::read(item.file);
    if (!bytes) {
        return std::nullopt;
    }
    auto image = heif::primary(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!image) {
        return std::nullopt;
    }
    // libheif applies the file's rotation and mirroring by default: the pixels come out as shown.
    heif_image* raw = nullptr;
    if (heif_decode_image(image->second.get(), &raw, heif_colorspace_RGB,
                          heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok) {
        return std::nullopt;
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> decoded(raw, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    // Rows may be padded, so stride can exceed width * 3; a smaller one would make the copy below
    // read past a row.
    if (!plane || width <= 0 || height <= 0 || stride < width * 3) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> packed(std::size_t(width) * height * 3);
    // Drops the padding: with width 100 and stride 304, row 2 is copied from byte 608 to byte 600.
    for (int y = 0; y < height; ++y) {
        std::copy_n(plane + std::size_t(y) * stride, std::size_t(width) * 3,
                    packed.begin() + std::ptrdiff_t(std::size_t(y) * width * 3));
    }
    auto jpeg = JpegEncoder::encode(PixelView{packed, width, height, 3}, quality);
    if (!jpeg) {
        return std::nullopt;
    }
    // Beside the still, under a name no import uses (imports keep their own extension).
    fs::path out = item.file;
    out += ".jpg";
    if (!Files::writeAtomically(
            out, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()))) {
        return std::nullopt;
    }
    // Starts from a copy, so stored, recipe and originalOf carry over. An original already set is
    // kept, so it still points at the first source.
    PickedItem rendition = item;
    rendition.name = std::string(FileNames::stem(item.name)) + ".jpg";
    rendition.mime = "image/jpeg";
    rendition.file = out;
    rendition.original = item.original.empty() ? item.file : item.original;
    return rendition;
}

} // namespace lumo::StillRendition
