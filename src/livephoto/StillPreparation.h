#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::LivePhotoExport {

// The file directly inside the scratch directory "lumo-live-export" (in the system temporary
// directory) for the safe form of name (FileNames::safeName), so that directory parts of a name
// never reach the file system. Creates the directory when missing; a failure to do so is left to
// the write that follows.
std::filesystem::path tempURL(const std::string& name);

struct PreparedStill {
    std::filesystem::path file;
    std::string name;
};

// Re-encodes the still at photo as a HEIC in the scratch directory (quality 0.9), named after
// originalName with its extension replaced by ".heic". The picture is turned the way the source is
// shown (so it needs no orientation of its own) and keeps the source's colour profile; its EXIF
// holds only the capture time (with its offset) and an Apple maker note with identifier when that
// is given and not empty. On any failure (undecodable
// source, no encoder, unwritable or tiny result) gives back photo and originalName unchanged.
// Synchronous; preparations of stills with the same name must not overlap.
PreparedStill prepare(const std::filesystem::path& photo, const std::string& originalName,
                      const std::optional<std::string>& identifier);

// The still re-encoded as JPEG at quality 1...100, kept as for prepare: turned upright, with its
// colour profile and capture time, nothing else. None when it does not decode.
std::optional<std::vector<uint8_t>> asJpeg(std::span<const uint8_t> still, int quality);

namespace detail {
// originalName with its last extension replaced by ".heic" ("a.b.jpg" gives "a.b.heic").
std::string heicName(const std::string& originalName);
// A prepared file counts only when it can be read and holds more than 1024 bytes.
bool usablePreparedFile(const std::filesystem::path& file);
} // namespace detail

} // namespace lumo::LivePhotoExport
