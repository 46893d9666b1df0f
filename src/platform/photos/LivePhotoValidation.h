#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumo::LivePhotoValidation {

// The content identifier a still (maker note) or a movie (movie-level item) carries, if any.
std::optional<std::string> contentIdentifier(const std::filesystem::path& file);

// Why a still and a movie do not make one Live Photo (a text for people), or none when they do:
// both must carry the same content identifier and the movie must have the still-image-time
// track.
std::optional<std::string> pairProblem(const std::filesystem::path& still,
                                       const std::filesystem::path& movie);

} // namespace lumo::LivePhotoValidation
