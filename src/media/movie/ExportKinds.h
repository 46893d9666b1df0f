#pragma once
// The three kinds of export a MovieExportSession runs, each writing output from an opened movie.

#include "media/LocationPolicy.h"
#include "media/movie/MovieExportSession.h"
#include "platform/Result.h"

#include <filesystem>
#include <optional>
#include <string>

struct AVFormatContext;

namespace lumo::media {

// Copies every track's samples as they are into a QuickTime movie. location decides whether the
// place is carried with the movie's other metadata.
Result<> passThrough(AVFormatContext* in, const std::filesystem::path& output,
                     LocationPolicy location);

// Re-encodes the first video track as H.264 with its own times; audio becomes AAC (or is copied
// when it already is AAC); other tracks are dropped.
Result<> transcode(AVFormatContext* in, const std::filesystem::path& output,
                   LocationPolicy location);

// Renders the first video track through the composition: frame n of the output shows the source
// picture on screen at n / frameRate.
Result<> render(AVFormatContext* in, const VideoComposition& composition,
                const std::filesystem::path& output);

} // namespace lumo::media
