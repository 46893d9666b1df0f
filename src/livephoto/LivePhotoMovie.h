#pragma once
// Bringing a rendered or recorded movie to Live Photo form: re-framed to the still's proportions,
// then rewritten with the content identifier and the still-image-time marker.

#include "media/LocationPolicy.h"
#include "media/movie/AffineTransform.h"
#include "media/movie/MovieAsset.h"
#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumo::LivePhotoMovie {

// Receives the finished movie, or why there is none. Every call below returns at once, does its
// reading and writing off the main thread, and calls completion exactly once, on the main queue.
using Completion = std::function<void(Result<std::filesystem::path>)>;

// What a Live Photo movie carries besides its pictures, when the caller says so.
struct LiveMovieOptions {
    // The moment the still shows, in seconds from the movie's start; none: the middle of the
    // pictures.
    std::optional<double> stillTime;
    // Sound: the first sound track of this movie, when its codec can be carried (AAC), from
    // soundStart seconds on its timeline for soundDuration seconds, starting with the pictures.
    // Empty: no sound.
    std::filesystem::path soundFrom;
    double soundStart = 0;
    double soundDuration = 0;
    // When and where the movie was taken, for a movie that does not say so itself (frames
    // rendered from a photo): what the movie itself says wins, field by field.
    MovieCapture capture;
    // The place goes into the movie, or is left out.
    LocationPolicy location = LocationPolicy::keep;
};

// Normalises video to the proportions of targetSize (the still's pixel size, at most 1440 on its
// longer side), then rewrites it with the identifier and the still-image-time marker. A source of
// the right proportions whose samples cannot be copied (another codec, Annex B, times that cannot
// be kept) is re-encoded in its own shape and then rewritten; a failure only when both fail.
void wrap(const std::filesystem::path& video, const std::string& identifier, SizeF targetSize,
          Completion completion, LiveMovieOptions options = {});

// ---- The steps of wrap ----

// How a movie is re-framed to a target's proportions.
struct NormalizeGeometry {
    // False when the proportions differ by less than 0.02: the movie is used as it is and the
    // fields below mean nothing.
    bool reframe = false;
    int renderWidth = 0;
    int renderHeight = 0;
    double scale = 1; // k: the source's display frame is scaled by this (never above 1)
    // The frame transform: the preferred transform, the scale k, and the translation that centres
    // the scaled frame in the render frame (aspect fill, the overflow cropped evenly).
    AffineTransform frameTransform;
};

// The geometry of the re-framing, from the first video track's natural size and preferred
// transform. None when the display size has a side of 0 or not a number (or the target has).
std::optional<NormalizeGeometry>
normalizeGeometry(SizeF naturalSize, const AffineTransform& preferredTransform, SizeF targetSize);

// Re-frames video to the target's proportions: a new movie "lumo-live-norm-<UUID>.mov" in the
// temporary directory (aspect-fill crop, 30 frames per second, H.264 at high quality), or the
// input itself when the proportions already match, or the failure.
void normalize(const std::filesystem::path& video, SizeF targetSize, Completion completion);

// Rewrites video as "lumo-live-wrap-<UUID>.mov" in the temporary directory: the first video
// track's compressed samples copied unchanged with their exact times, every other track dropped,
// a timed metadata track with the still-image-time value 0 at half the video track's duration
// lasting 1/30 s, and the movie-level content identifier. The copy runs on a thread of its own
// ("lumo.live.movie") and holds one sample at a time. When and where the movie was taken is kept:
// the header's creation time and the "com.apple.quicktime.creationdate" and
// "com.apple.quicktime.location.ISO6709" items (each derived from the other time when only one is
// known). options may place the still-image time elsewhere, add a sound track, supply the capture
// facts the movie lacks and leave the place out.
void addMetadata(const std::filesystem::path& video, const std::string& identifier,
                 Completion completion, LiveMovieOptions options = {});

// Copies a Live Photo movie's video samples, and its sound's when the codec can be carried (AAC),
// into a QuickTime movie at output (replacing any file there) with its still-image-time sample
// (value, time and duration), content identifier and capture facts as they are (the place unless
// location removes it); other tracks are not carried. None at once when the movie has no
// still-image-time sample.
void copyKeepingMarks(const std::filesystem::path& video, const std::filesystem::path& output,
                      Completion completion, LocationPolicy location = LocationPolicy::keep);

} // namespace lumo::LivePhotoMovie
