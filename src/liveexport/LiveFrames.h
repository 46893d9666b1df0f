#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace lumo::LiveFrames {

// Encodes frames (JPEG images in presentation order) into a QuickTime movie at `to` with one
// H.264 High-profile video track of width x height (each frame stretched to it), 20 Mbit/s on
// average, a key frame at least every fps frames, frame i shown at i / max(fps, 1) seconds.
// Returns at once; the work runs on the worker pool, and completion is called once on the main
// queue with true when the movie is complete. On every failure (no frames, a side below 2, a frame
// that does not decode, an encoder or write error) no movie is left at `to`; any file there
// before the call is removed in every case.
void encode(std::vector<std::vector<uint8_t>> frames, int width, int height, int fps,
            std::filesystem::path to, std::function<void(bool ok)> completion);

// The same work on the calling thread; true when the movie is complete.
bool encodeNow(std::vector<std::vector<uint8_t>> frames, int width, int height, int fps,
               const std::filesystem::path& to);

// The encoder's fixed settings.
inline constexpr int64_t averageBitRate = 20'000'000;

} // namespace lumo::LiveFrames
