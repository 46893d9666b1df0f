#pragma once

#include "media/image/Exif.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::StillExif {

// The Apple maker note that binds a still to its movie: the "Apple iOS" header, then a big-endian
// directory whose entry 17 (ASCII) holds the content identifier.
std::vector<uint8_t> appleMakerNote(std::string_view contentIdentifier);

// A minimal big-endian EXIF (TIFF) block: the first image directory points to an EXIF directory
// holding the EXIF version, the capture time when given (DateTimeOriginal, and its offset and
// sub-seconds when known) and the maker note above when an identifier is given. Nothing describes
// the picture itself (no orientation, no sizes, no place or camera), so the pixels are shown as
// stored. Empty when there is neither an identifier nor a capture time.
std::vector<uint8_t> forStill(std::optional<std::string_view> contentIdentifier,
                              const std::optional<Exif::CaptureTime>& captured);
std::vector<uint8_t> withContentIdentifier(std::string_view contentIdentifier);

// Entry 17 of an Apple maker note (either byte order), without its terminator; none when the note
// is not Apple's or the entry is missing or empty.
std::optional<std::string> contentIdentifierOfMakerNote(std::span<const uint8_t> makerNote);

} // namespace lumo::StillExif
