#pragma once

#include "media/movie/AffineTransform.h"
#include "media/movie/MediaTime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

enum class MediaKind { video, audio, subtitle, data, other };

struct MovieTrackInfo {
    int index = 0; // the stream's position in the file
    MediaKind kind = MediaKind::other;
    std::string codec;    // FFmpeg's codec name ("h264", "aac", ...), empty when unknown
    std::string codecTag; // the sample-entry four-character code when the container has one
    SizeF naturalSize;    // coded size with the pixel aspect ratio applied (video only)
    AffineTransform preferredTransform; // the track matrix (identity when there is none)
};

// When and where a movie was taken, as its header and its metadata say.
struct MovieCapture {
    // The movie header's creation time, seconds since 1970 (UTC); none when the header holds 0.
    std::optional<std::int64_t> creationTime;
    // The "com.apple.quicktime.creationdate" item: the local time with its offset, as the camera
    // wrote it ("2023-04-05T15:07:08+0900").
    std::optional<std::string> creationDate;
    // The place in ISO 6709 form ("+35.6586+139.7454/"): "com.apple.quicktime.location.ISO6709",
    // else the user-data '©xyz' item.
    std::optional<std::string> location;

    // Each time completing the other: the creation time from a creation date with its offset, the
    // creation date (in UTC) from the creation time.
    MovieCapture completed() const;
    // The creation time as FFmpeg's "creation_time" metadata writes it.
    std::optional<std::string> creationTimeText() const;

    bool operator==(const MovieCapture&) const = default;
};

namespace MovieCaptureText {
// Seconds since 1970 of a creation date such as "2023-04-05T15:07:08+0900" ("+09:00" and "Z"
// too, fractions of a second ignored); none for a local time without its offset.
std::optional<std::int64_t> secondsOf(const std::string& date);
} // namespace MovieCaptureText

struct MovieAssetInfo {
    MediaTime duration; // the movie's duration
    std::vector<MovieTrackInfo> tracks;
    MovieCapture capture;

    const MovieTrackInfo* firstTrack(MediaKind kind) const;
    // The first video track's natural size with its preferred transform applied (absolute values).
    std::optional<SizeF> displaySize() const;
};

namespace MovieAsset {

// Reads the movie's header: duration and tracks. None when the file is not a movie FFmpeg reads.
std::optional<MovieAssetInfo> load(const std::filesystem::path& movie);

} // namespace MovieAsset
} // namespace lumo
