#include "SavedMetadata.h"

#include "media/image/PhotoMetadata.h"

namespace lumo::SavedMetadata {

// One list of what a photo keeps, for saved photos and Live Photo stills alike.
Result<> carryOver(const std::filesystem::path& source, const std::filesystem::path& saved,
                   const Options& options) {
    return PhotoMetadata::carryOver(
        source, saved, options.removeLocation ? LocationPolicy::remove : LocationPolicy::keep);
}

} // namespace lumo::SavedMetadata
