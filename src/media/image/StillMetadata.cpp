/*
 * Finds a still's content identifier by unwrapping it in steps: EXIF block from the image, maker
 * note from the block, identifier from the note. A step that yields nothing ends the search with
 * none.
 */
#include "media/image/StillMetadata.h"

#include "media/image/Exif.h"
#include "media/image/StillExif.h"
#include "platform/Files.h"

namespace lumo::StillMetadata {

std::optional<std::string> contentIdentifier(std::span<const uint8_t> encoded) {
    auto tiff = Exif::fromImage(encoded);
    if (!tiff)
        return std::nullopt;
    auto note = Exif::makerNote(*tiff);
    if (!note)
        return std::nullopt;
    return StillExif::contentIdentifierOfMakerNote(*note);
}

std::optional<std::string> contentIdentifier(const std::filesystem::path& still) {
    auto bytes = Files::read(still);
    if (!bytes)
        return std::nullopt;
    return contentIdentifier(
        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

} // namespace lumo::StillMetadata
