#pragma once
// Motion photos: one JPEG (or HEIC) with a short movie appended, described in the primary
// image's XMP (the camera namespace's MotionPhoto properties and the container directory, or the
// older MicroVideo properties). Plain bytes: no decoding.

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumo::MotionPhoto {

inline constexpr std::string_view cameraNamespace = "http://ns.google.com/photos/1.0/camera/";
inline constexpr std::string_view containerNamespace = "http://ns.google.com/photos/1.0/container/";
inline constexpr std::string_view itemNamespace = "http://ns.google.com/photos/1.0/container/item/";

// Where the movie lies in a motion photo.
struct Layout {
    std::uint64_t videoOffset = 0; // from the start of the file
    std::uint64_t videoLength = 0; // to the end of the movie's bytes
    std::string videoMime;         // "video/mp4", "video/quicktime" (empty when not said)
    // The movie frame the still shows, in microseconds; none when unset (then the middle).
    std::optional<std::int64_t> presentationTimestampUs;
    bool microVideo = false; // described by the older MicroVideo properties only
};

// The layout of a motion photo: the XMP of the file's primary image says it is one, the movie's
// place follows from the container directory (or the MicroVideo offset) and fits the file, and
// the bytes there begin an ISO media file ('ftyp'). None for anything else: a plain photo, XMP
// that says MotionPhoto 0, or XMP left behind by an editor that dropped the movie.
std::optional<Layout> read(std::span<const std::uint8_t> file);
std::optional<Layout> readFile(const std::filesystem::path& file);

// The XMP packet that describes a JPEG primary image followed by an MP4 movie of videoLength
// bytes whose frame at presentationTimestampUs (-1: unset) is the still.
std::string describe(std::uint64_t videoLength, std::int64_t presentationTimestampUs);

// A motion photo: jpeg with its XMP replaced by describe(...) (other segments kept), then mp4.
// Fails when jpeg is not a JPEG or mp4 does not begin an ISO media file.
Result<std::string> compose(std::string_view jpeg, std::string_view mp4,
                            std::int64_t presentationTimestampUs);

// The primary image alone: the bytes before the movie, with the XMP that described it removed
// (so that the still is not taken for a motion photo without its movie).
std::string primaryImage(std::span<const std::uint8_t> file, const Layout& layout);

} // namespace lumo::MotionPhoto
