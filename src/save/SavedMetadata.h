#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace lumo::SavedMetadata {

struct Options {
    // Leaves out where the photo was taken (GPS and the named place).
    bool removeLocation = false;
};

// Gives a photo saved from the editor what it keeps of the photo it was made from: when it was
// taken (with the offset and the fractions of a second), the camera's make and model, the lens,
// the exposure, the artist and the copyright and its place (unless options say otherwise). The
// saved pixels are shown upright already, so the orientation is reset to "normal". What the saved
// file says of itself (its size, its encoder, its colour profile, which describes the pixels the
// page drew in sRGB) stays. Blocks: on a worker. Fails (leaving saved as it was, or whole with what
// could be written) when either file cannot be read or saved cannot be written.
Result<> carryOver(const std::filesystem::path& source, const std::filesystem::path& saved,
                   const Options& options);

// The same EXIF data (as a TIFF block), for a format that takes its metadata while it is encoded
// (HEIC, which the library cannot write into afterwards). Blocks: on a worker. Fails when the
// source cannot be read.
struct Embedded {
    std::vector<std::uint8_t> exifTiff;
};
Result<Embedded> forEncoding(const std::filesystem::path& source, const Options& options);

} // namespace lumo::SavedMetadata
