#pragma once

#include "media/movie/AffineTransform.h"
#include "media/movie/MediaTime.h"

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

struct MovieAssetInfo {
    MediaTime duration; // the movie's duration
    std::vector<MovieTrackInfo> tracks;

    const MovieTrackInfo* firstTrack(MediaKind kind) const;
    // The first video track's natural size with its preferred transform applied (absolute values).
    std::optional<SizeF> displaySize() const;
};

namespace MovieAsset {

// Reads the movie's header: duration and tracks. None when the file is not a movie FFmpeg reads.
std::optional<MovieAssetInfo> load(const std::filesystem::path& movie);

} // namespace MovieAsset
} // namespace lumo
