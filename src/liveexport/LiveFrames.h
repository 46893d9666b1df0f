#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
// H.264 High-profile video track of width x height (each frame stretched to it), at constant
// quality within maxBitRate, a key frame at least every fps frames, frame i shown at i / max(fps,
// 1) seconds. Returns at once; the work runs on the worker pool, and completion is called once on
// the caller's sequence with success when the movie is complete, else with what failed (no frames,
// a size acceptsSize refuses, a frame that cannot be read or does not decode, an encoder or write
// error) in English, for logs and tools. On every failure no movie is left at `to`; any file there
// before the call is removed in every case.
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

// The rate control: constant quality (x264's CRF) with a ceiling on the rate, held over a
// buffer of two seconds at the ceiling.
inline constexpr double constantQuality = 18;
inline constexpr int64_t maxBitRate = 20'000'000;
inline constexpr int64_t rateBufferBits = 2 * maxBitRate;

// How the raw pictures of a Stream are laid out: RGBA rows (top row first, width x height x 4
// bytes), or YUV 4:2:0 planes (limited-range BT.601: the Y plane of width x height, then the U and
// the V plane of ceil(width / 2) x ceil(height / 2), rows top first, no padding).
enum class PictureFormat { rgba, yuv420 };
// The bytes of one picture of that format and size.
std::size_t pictureBytes(PictureFormat format, int width, int height);

// One picture of a movie made from the pictures received: picture `from`, or with `with` set,
// (1 - mix) * from + mix * with (a cross-fade).
struct PlannedPicture {
    std::int64_t from = 0;
    std::int64_t with = -1; // none
    double mix = 0;
};

// The container of a Stream's movie.
enum class Container { quickTime, mpeg4 };

struct StreamOptions {
    // Frames per second, as a fraction (30000 / 1001 for NTSC rates).
    int rateNumerator = 30;
    int rateDenominator = 1;
    // Sets the rate from frames per second, as the nearest fraction with a small denominator
    // (29.97003 gives 30000 / 1001); false, changing nothing, outside 1 to 1000.
    bool setRate(double framesPerSecond);
    PictureFormat format = PictureFormat::rgba;
    Container container = Container::quickTime;
    // The movie's pictures in terms of the pictures received (indices from 0 in arrival order):
    // empty for the pictures as they arrive. Pictures needed again later wait in a scratch file
    // beside the movie, so memory stays at a few pictures whatever the plan.
    std::vector<PlannedPicture> plan;
    // Sound: the first sound track of this movie, its compressed samples copied (when the
    // container takes the codec), from soundStart seconds on for soundDuration seconds (0: to
    // its end), starting with the pictures. Empty: no sound.
    std::filesystem::path soundFrom;
    double soundStart = 0;
    double soundDuration = 0;
};

// Whether a plan only names pictures below received and mixes by 0 to 1, with at most 4 pictures
// of movie for each one received.
bool acceptsPlan(const std::vector<PlannedPicture>& plan, std::int64_t received);

// A movie encoded while its pictures arrive: raw pictures go to an encoding thread of its own, so
// that the movie is nearly done when the last one is in. Otherwise as encode(). Main thread only.
class Stream {
public:
    // Starts the movie at `to` (any file there is removed); null when acceptsSize refuses the size
    // or no thread can be started.
    static std::shared_ptr<Stream> start(int width, int height, std::filesystem::path to,
                                         StreamOptions options);
    // RGBA pictures at fps frames a second into a QuickTime movie.
    static std::shared_ptr<Stream> start(int width, int height, int fps, std::filesystem::path to);
    ~Stream(); // cancels unless finish() was called

    // Queues the next picture. hold (if any) is released on the main queue once the encoder takes
    // the picture, which lets a sender wait for the encoder to keep up. A picture of another size
    // fails the movie.
    void addPixels(std::vector<std::uint8_t> picture, std::shared_ptr<void> hold = {});
    std::size_t added() const { return added_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The bytes each picture must have.
    std::size_t bytesPerPicture() const { return pictureBytes(format_, width_, height_); }

    // No more pictures: completion runs once, on the main queue, with the movie's outcome (a
    // failure when a plan names a picture that never came).
    void finish(Completion completion);
    // Drops the movie (removed) unless finish() was called; no completion.
    void cancel();

    struct State;

private:
    Stream(int width, int height, PictureFormat format);
    std::shared_ptr<State> state_;
    int width_, height_;
    PictureFormat format_;
    std::size_t added_ = 0;
};

} // namespace lumo::LiveFrames
