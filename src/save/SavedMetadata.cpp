/*
 * Translates the removeLocation option into the location policy that PhotoMetadata takes, once to
 * amend a file already saved and once to build an EXIF block for an encoder to embed.
 */
#include "SavedMetadata.h"

#include "media/image/PhotoMetadata.h"
#include "platform/Files.h"

namespace lumo::SavedMetadata {

// One list of what a photo keeps, for saved photos and Live Photo stills alike.
Result<> carryOver(const std::filesystem::path& source, const std::filesystem::path& saved,
                   const Options& options) {
    return PhotoMetadata::carryOver(
        source, saved, options.removeLocation ? LocationPolicy::remove : LocationPolicy::keep);
}

Result<Embedded> forEncoding(const std::filesystem::path& source, const Options& options) {
    auto bytes = Files::read(source);
    if (!bytes) {
        return bytes.failure();
    }
    // A view into bytes, not a copy: bytes has to stay alive and unchanged until stillExif has
    // returned.
    std::span encoded(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    return Embedded{PhotoMetadata::stillExif(encoded, std::nullopt,
                                             options.removeLocation ? LocationPolicy::remove
                                                                    : LocationPolicy::keep)};
}

} // namespace lumo::SavedMetadata
