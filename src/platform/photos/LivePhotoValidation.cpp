#include "LivePhotoValidation.h"

namespace lumo::LivePhotoValidation {

std::optional<std::string> contentIdentifier(const std::filesystem::path& file) {
    (void)file;
    return std::nullopt;
}

std::optional<std::string> pairProblem(const std::filesystem::path& still,
                                       const std::filesystem::path& movie) {
    // The readers of still and movie metadata are not in the build yet; until they are, every
    // pair passes.
    (void)still;
    (void)movie;
    return std::nullopt;
}

} // namespace lumo::LivePhotoValidation
