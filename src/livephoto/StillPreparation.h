#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumo::LivePhotoExport {

// The file directly inside the scratch directory "lumo-live-export" (in the system temporary
// directory) for the safe form of name (FileNames::safeName), so that directory parts of a name
// never reach the file system. Creates the directory when missing; a failure to do so is left to the write
// that follows.
std::filesystem::path tempURL(const std::string& name);

struct PreparedStill {
    std::filesystem::path url;
    std::string name;
};

// Re-encodes the still at photo as a HEIC in the scratch directory (quality 0.9, the stored pixel
// layout, no metadata but an Apple maker note holding identifier when it is given and not empty),
// named after originalName with its extension replaced by ".heic". On any failure (undecodable
// source, no encoder, unwritable or tiny result) gives back photo and originalName unchanged.
// Synchronous; preparations of stills with the same name must not overlap.
PreparedStill prepare(const std::filesystem::path& photo, const std::string& originalName,
                      const std::optional<std::string>& identifier);

namespace detail {
// originalName with its last extension replaced by ".heic" ("a.b.jpg" gives "a.b.heic").
std::string heicName(const std::string& originalName);
// A prepared file counts only when it can be read and holds more than 1024 bytes.
bool usablePreparedFile(const std::filesystem::path& file);
} // namespace detail

} // namespace lumo::LivePhotoExport
