#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace lumo::StillMetadata {

// The Live Photo content identifier a still carries in its EXIF Apple maker note (entry 17): in a
// JPEG's APP1 segment, a HEIF/HEIC Exif item, or a PNG or WebP EXIF chunk. None when the file
// cannot be read or carries no such identifier (or an empty one, or one that is not UTF-8).
std::optional<std::string> contentIdentifier(const std::filesystem::path& still);
std::optional<std::string> contentIdentifier(std::span<const uint8_t> encoded);

} // namespace lumo::StillMetadata
