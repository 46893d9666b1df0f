#pragma once

#include "platform/Result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace lumo::LivePhotoValidation {

// The content identifier a still (maker note) or a movie (movie-level item) carries, if any.
std::optional<std::string> contentIdentifier(const std::filesystem::path& file);

// Whether a still and a movie make one Live Photo, with why not (a text for people): both must
// carry the same content identifier and the movie must have the still-image-time track.
Result<> checkPair(const std::filesystem::path& still, const std::filesystem::path& movie);

} // namespace lumo::LivePhotoValidation
