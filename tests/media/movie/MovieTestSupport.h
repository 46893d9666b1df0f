#pragma once
// Source movies made with the ffmpeg command line, and the independent readers (ffprobe,
// exiftool) that check what we write.

#include "platform/Json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::test::movie {

// Runs ffmpeg with args (after "-v error -y") writing output; fails the test when ffmpeg fails.
std::filesystem::path makeMovie(const std::filesystem::path& output,
                                const std::vector<std::string>& args);

// A clip of ffmpeg's generated sources (lavfi: "testsrc2=size=320x240:rate=30:duration=1",
// "sine=duration=1", ...), encoded with codecArgs.
std::filesystem::path makeClip(const std::filesystem::path& output,
                               const std::vector<std::string>& sources,
                               const std::vector<std::string>& codecArgs);

// ffprobe's JSON for the streams and the format.
JsonValue probe(const std::filesystem::path& movie);

struct PacketTimes {
    std::string pts, dts, duration, flags, size;
    bool operator==(const PacketTimes&) const = default;
};
// The packets of one stream as ffprobe reads them ("v:0", "d:0", ...).
std::vector<PacketTimes> packets(const std::filesystem::path& movie, const std::string& stream);

// What a full decode of the first video stream reports: ffmpeg's complaints (empty when the
// stream decodes cleanly) and whether GStreamer's demuxer and decoders play it to the end.
struct DecodeCheck {
    std::string ffmpegErrors;
    bool gstreamerDecodes = false;
    std::string gstreamerOutput;
};
DecodeCheck decodeCheck(const std::filesystem::path& movie);
// Expects both decoders to play the movie's video without a complaint.
void expectDecodesCleanly(const std::filesystem::path& movie);

// A 30-frame H.264 clip (320x240) with its header first; its video packets.
std::vector<PacketTimes> makeFastStartClip(const std::filesystem::path& output);
// A copy of movie at to, less its last bytes.
std::filesystem::path truncatedCopy(const std::filesystem::path& movie,
                                    const std::filesystem::path& to, std::uintmax_t bytes);
// Expects movie to hold the first count of the source's video packets, each of its size, and to
// decode cleanly.
void expectLeadingPackets(const std::filesystem::path& movie,
                          const std::vector<PacketTimes>& source, std::size_t count);

// exiftool -ee -G1 -n as JSON: "Group:Tag" -> value.
JsonValue exif(const std::filesystem::path& movie);

// One decoded frame of the first video stream at time seconds, as packed RGB (width*height*3).
struct RgbFrame {
    int width = 0, height = 0;
    std::string pixels;
    // The pixel at (x, y) as 0xRRGGBB.
    unsigned at(int x, int y) const;
};
RgbFrame frameAt(const std::filesystem::path& movie, double seconds);

// True when the colours are within tolerance per channel.
bool near(unsigned rgb, unsigned expected, int tolerance = 48);

} // namespace lumo::test::movie
