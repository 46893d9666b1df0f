#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace lumo::LiveFrames {

// The largest frame the encoder takes: H.264's largest picture (level 6.2, 139264 macroblocks of
// 16x16 pixels) with neither side above 8192 pixels.
inline constexpr int maxSide = 8192;
inline constexpr std::int64_t maxMacroblocks = 139264;

// True when a movie of width x height can be encoded: both sides from 2 to maxSide and the picture
// within maxMacroblocks.
bool acceptsSize(std::int64_t width, std::int64_t height);

// One encoded frame: its bytes, or, when file is set, the file that holds them, read only when
// the frame's turn comes so that a long series never has to be in memory at once.
struct EncodedFrame {
    std::vector<uint8_t> bytes;
    std::filesystem::path file;
};

// Encodes frames (JPEG images in presentation order) into a QuickTime movie at `to` with one
// H.264 High-profile video track of width x height (each frame stretched to it), 20 Mbit/s on
// average, a key frame at least every fps frames, frame i shown at i / max(fps, 1) seconds.
// Returns at once; the work runs on the worker pool, and completion is called once on the main
// queue with success when the movie is complete, else with what failed (no frames, a size
// acceptsSize refuses, a frame that cannot be read or does not decode, an encoder or write error)
// in English, for logs and tools. On every failure no movie is left at `to`; any file there before
// the call is removed in every case.
using Completion = std::function<void(const Result<>& outcome)>;
void encode(std::vector<EncodedFrame> frames, int width, int height, int fps,
            std::filesystem::path to, Completion completion);
void encode(std::vector<std::vector<uint8_t>> frames, int width, int height, int fps,
            std::filesystem::path to, Completion completion);

// The same work on the calling thread.
Result<> encodeNow(std::vector<EncodedFrame> frames, int width, int height, int fps,
                   const std::filesystem::path& to);
Result<> encodeNow(std::vector<std::vector<uint8_t>> frames, int width, int height, int fps,
                   const std::filesystem::path& to);

// The encoder's fixed settings.
inline constexpr int64_t averageBitRate = 20'000'000;

} // namespace lumo::LiveFrames
