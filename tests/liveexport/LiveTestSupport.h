#pragma once
// Fixtures and readers shared by the Live export tests.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumo::test::live {

// A 2 s 160x120 clip with a tone (H.264 and AAC at sampleRate), as a phone's motion with sound.
std::filesystem::path clipWithSound(const std::filesystem::path& output, int sampleRate = 44100);

// Each stream of a movie as ffprobe sees it: its type ("video"; the codec for sound, "aac"; the
// codec tag for data, "mebx") and its duration in seconds.
std::vector<std::pair<std::string, double>> streamsOf(const std::filesystem::path& movie);

// The start of the line the shell logs when it makes a motion's pictures from the clip itself.
inline constexpr const char* madeByTheShell = "pictures from the clip: made by the shell";

} // namespace lumo::test::live
