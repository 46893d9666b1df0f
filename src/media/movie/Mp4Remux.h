#pragma once
// A movie's pictures and sound in an MPEG-4 file, samples copied: the movie half of a motion
// photo, which carries no QuickTime-only tracks.

#include "platform/Result.h"

#include <filesystem>

namespace lumo::Mp4Remux {

// Writes the video and sound tracks of movie (any container FFmpeg reads) into an MP4 at output
// (replaced), their compressed samples copied; other tracks (timed metadata) are left out. No
// file is left at output on failure. Blocking: call off the main thread.
Result<> videoAndSound(const std::filesystem::path& movie, const std::filesystem::path& output);

} // namespace lumo::Mp4Remux
