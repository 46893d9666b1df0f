#pragma once
// What a photo made from another keeps of it (when, where and with what it was taken, by whom),
// read and written with libexiv2: for a photo saved from the editor and for a Live Photo's still
// alike, so that both follow one list and one location rule.

#include "media/LocationPolicy.h"
#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::PhotoMetadata {

// Gives saved what it keeps of source: when it was taken (with the offset and the fractions of a
// second), the camera's make and model, the lens, the exposure, the artist and the copyright and
// its place (unless location removes it). The saved pixels are shown upright already, so the
// orientation is reset to "normal". What the saved file says of itself (its size, its encoder, its
// colour profile: its pixels were drawn anew, in sRGB, not in the source's space) stays. Blocks: on
// a worker. Fails (leaving saved as it was, or whole with what
// could be written) when either file cannot be read or saved cannot be written.
Result<> carryOver(const std::filesystem::path& source, const std::filesystem::path& saved,
                   LocationPolicy location);

// The EXIF (a big-endian TIFF block) of a still re-encoded from source (an encoded image): the same
// fields as carryOver but the colour profile (which goes with the pixels), the place unless
// location removes it, and, when contentIdentifier is given, the Apple maker note that holds it.
// Nothing describes the picture itself (no orientation, no sizes), so it is shown as stored.
// Fields the source lacks come from fallback (another image file, such as the photo the still was
// edited from) when given. Empty when there is nothing to say.
std::vector<std::uint8_t> stillExif(std::span<const std::uint8_t> source,
                                    std::optional<std::string_view> contentIdentifier,
                                    LocationPolicy location,
                                    const std::optional<std::filesystem::path>& fallback = {});

// When and where a photo was taken, in the forms a movie carries them: the local time with its
// offset ("2023-04-05T15:07:08+0900", none without an offset) and the place in ISO 6709
// ("+35.6586+139.7454/").
struct Capture {
    std::optional<std::string> creationDate;
    std::optional<std::string> location;
};
Capture captureOf(const std::filesystem::path& photo);

} // namespace lumo::PhotoMetadata
