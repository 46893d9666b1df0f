#pragma once

#include "media/LocationPolicy.h"
#include "platform/Result.h"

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

// A new folder of its own inside the scratch directory, for the files of one save, so that saves
// of files with the same names never share one.
Result<std::filesystem::path> newScratchFolder();
// The file for the safe form of name directly inside folder.
std::filesystem::path fileIn(const std::filesystem::path& folder, const std::string& name);

// What a prepared still says of where it was taken, and where to look for what its source does not
// say (a still rendered by the page has no EXIF of its own).
struct StillOptions {
    LocationPolicy location = LocationPolicy::keep;
    // An image file (the photo the still was edited from) whose fields fill those the source
    // lacks.
    std::optional<std::filesystem::path> metadataFrom;
};

struct PreparedStill {
    std::filesystem::path file;
    std::string name;
};

// Re-encodes the still at photo as a HEIC (quality 0.9) in a new folder of its own inside the
// scratch directory, named after originalName with its extension replaced by ".heic" (shortened
// to fit a file name when needed). The picture is turned the way the source is shown (so it needs
// no orientation of its own); its colour profile is kept, or, for a grey or CMYK source, the
// pixels are brought into sRGB through it; its EXIF holds what a photo keeps of its source (when,
// where unless options remove it, with what and by whom: PhotoMetadata::stillExif) and an Apple
// maker note with identifier when that is given and not empty. It counts once the
// encoder succeeded and the written file reads back as a HEIC of the picture's size; a failure
// names its cause (unreadable or undecodable source, the encoder's refusal, a write error), and
// nothing of it stays behind. Synchronous.
Result<PreparedStill> prepareStill(const std::filesystem::path& photo,
                                   const std::string& originalName,
                                   const std::optional<std::string>& identifier,
                                   const StillOptions& options = {});

// prepareStill, falling back to photo and originalName unchanged on any failure.
PreparedStill prepare(const std::filesystem::path& photo, const std::string& originalName,
                      const std::optional<std::string>& identifier,
                      const StillOptions& options = {});

// The still re-encoded as JPEG at quality 1...100, kept as for prepare (without an identifier,
// the place kept): turned upright, with its colour profile and what a photo keeps of its EXIF.
// None when it does not decode.
std::optional<std::vector<uint8_t>> asJpeg(std::span<const uint8_t> still, int quality);

namespace detail {
// originalName with its last extension replaced by ".heic" ("a.b.jpg" gives "a.b.heic"), its last
// component shortened to fit a file name.
std::string heicName(const std::string& originalName);
// Whether file reads back as a HEIC of width x height; the failure says what it reads as.
Result<> readsBackAs(const std::filesystem::path& file, int width, int height);
} // namespace detail

} // namespace lumo::LivePhotoExport
