#pragma once

// libheif handles shared by the decoder and the EXIF reader of src/media/image.

#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace lumo::heif {

// The longest side libheif accepts in a file's declared sizes; the decoder's own pixel limits
// (ImageDecoder.h) then bound the area and what the coded streams really hold.
inline constexpr int maxHeifSide = 32768;

using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

// The primary image of a HEIF file in memory. The context reads the bytes in place, so d must
// outlive both handles.
inline std::optional<std::pair<Context, Handle>> primary(std::span<const std::uint8_t> d) {
    Context ctx(heif_context_alloc(), heif_context_free);
    if (!ctx)
        return std::nullopt;
    // Set, not left to the library's build: its own security limit on what a file declares.
    heif_context_set_maximum_image_size_limit(ctx.get(), maxHeifSide);
    if (heif_context_read_from_memory_without_copy(ctx.get(), d.data(), d.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok)
        return std::nullopt;
    return std::pair{std::move(ctx), Handle(raw, heif_image_handle_release)};
}

} // namespace lumo::heif
