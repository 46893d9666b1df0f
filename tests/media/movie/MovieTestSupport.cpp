/*
 * Builds test movies and reads finished ones back by running command-line tools (ffmpeg, ffprobe,
 * GStreamer, exiftool) and turning their output into values that tests can compare. A nonzero exit
 * from ffmpeg, ffprobe or exiftool is recorded as a test failure, yet the helper still carries on
 * and returns what it has. The exception is the decode check, which hands its findings back for
 * the caller to judge. The functions share no state: a movie passes between them only as a path.
 */
#include "MovieTestSupport.h"

#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumo::test::movie {

std::filesystem::path makeMovie(const std::filesystem::path& output,
                                const std::vector<std::string>& args) {
    // With -nostdin ffmpeg cannot wait on the test's input, and -y lets it replace an existing
    // output. The output path goes last because ffmpeg applies options to the next file named.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(output.string());
    auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return output;
}

std::filesystem::path makeClip(const std::filesystem::path& output,
                               const std::vector<std::string>& sources,
                               const std::vector<std::string>& codecArgs) {
    std::vector<std::string> args;
    for (const auto& source : sources) {
        // Each source becomes an input of its own, numbered in list order. The codec arguments
        // must follow all inputs, or ffmpeg would read them as input options.
        args.insert(args.end(), {"-f", "lavfi", "-i", source});
    }
    args.insert(args.end(), codecArgs.begin(), codecArgs.end());
    return makeMovie(output, args);
}

JsonValue probe(const std::filesystem::path& movie) {
    auto r = runCommand(
        {"ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return JsonValue::parse(r.out, nullptr, false);
}

std::vector<PacketTimes> packets(const std::filesystem::path& movie, const std::string& stream) {
    auto r = runCommand({"ffprobe", "-v", "error", "-select_streams", stream, "-show_packets",
                         "-show_entries", "packet=pts,dts,duration,flags,size", "-of", "json",
                         movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<PacketTimes> out;
    auto json = JsonValue::parse(r.out, nullptr, false);
    for (auto& p : json.value("packets", JsonValue::array())) {
        // Numbers and strings both become plain text: a numeric 512 and a quoted "512" each give
        // 512, and a missing field gives "-".
        auto text = [&](const char* key) {
            if (!p.contains(key)) {
                return std::string("-");
            }
            return p[key].is_string() ? p[key].get<std::string>() : p[key].dump();
        };
        out.push_back({text("pts"), text("dts"), text("duration"), text("flags"), text("size")});
    }
    return out;
}

DecodeCheck decodeCheck(const std::filesystem::path& movie) {
    DecodeCheck c;
    auto ff = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-map",
                          "0:v:0", "-f", "null", "-"});
    // The exit code is added so that a failure without any message still leaves the text
    // non-empty, such as "exit 1".
    c.ffmpegErrors = ff.err + (ff.exitCode == 0 ? "" : "exit " + std::to_string(ff.exitCode));
    auto gst = runCommand({"gst-launch-1.0", "-q", "filesrc", "location=" + movie.string(), "!",
                           "qtdemux", "name=d", "d.video_0", "!", "queue", "!", "decodebin", "!",
                           "fakesink", "sync=false"});
    c.gstreamerDecodes = gst.exitCode == 0;
    c.gstreamerOutput = gst.out + gst.err;
    return c;
}

void expectDecodesCleanly(const std::filesystem::path& movie) {
    auto decoded = decodeCheck(movie);
    EXPECT_EQ(decoded.ffmpegErrors, "") << movie;
    EXPECT_TRUE(decoded.gstreamerDecodes) << movie << ": " << decoded.gstreamerOutput;
}

std::vector<PacketTimes> makeFastStartClip(const std::filesystem::path& output) {
    // One second at 30 frames per second gives the 30 packets. With faststart the index precedes
    // the media data, so cutting bytes off the end leaves the index whole.
    makeClip(output, {"testsrc2=size=320x240:rate=30:duration=1"},
             {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
    return packets(output, "v:0");
}

std::filesystem::path truncatedCopy(const std::filesystem::path& movie,
                                    const std::filesystem::path& to, std::uintmax_t bytes) {
    std::filesystem::copy_file(movie, to);
    // bytes must not exceed the movie's size, as the subtraction is unsigned. Cutting 100 from
    // 1000 leaves 900.
    std::filesystem::resize_file(to, std::filesystem::file_size(movie) - bytes);
    return to;
}

void expectLeadingPackets(const std::filesystem::path& movie,
                          const std::vector<PacketTimes>& source, std::size_t count) {
    auto out = packets(movie, "v:0");
    // A wrong count ends this function here, before the loop indexes source, which must hold at
    // least count packets.
    ASSERT_EQ(out.size(), count);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].size, source[i].size) << i;
    }
    expectDecodesCleanly(movie);
}

JsonValue exif(const std::filesystem::path& movie) {
    auto r = runCommand({"exiftool", "-ee", "-G1", "-n", "-j", movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto json = JsonValue::parse(r.out, nullptr, false);
    return json.is_array() && !json.empty() ? json[0] : JsonValue::object();
}

RgbFrame frameAt(const std::filesystem::path& movie, double seconds) {
    RgbFrame f;
    auto info = probe(movie);
    for (auto& s : info["streams"]) {
        if (s.value("codec_type", "") == "video") {
            f.width = s.value("width", 0);
            f.height = s.value("height", 0);
            break;
        }
    }
    // Pictures shown as stored (no rotation applied) so the test sees the coded frame.
    std::filesystem::path raw = makeTempDir("frame") / "frame.rgb";
    // Raw video carries no header, so the dimensions have to come from the probe above.
    auto r = runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-noautorotate", "-ss",
                         std::to_string(seconds), "-i", movie.string(), "-frames:v", "1", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    f.pixels = Files::read(raw).value_or("");
    // A 320x240 frame needs 230400 bytes; a time past the end yields no frame and fails here.
    EXPECT_EQ(f.pixels.size(), std::size_t(f.width) * f.height * 3);
    return f;
}

unsigned RgbFrame::at(int x, int y) const {
    // Rows are stored top to bottom without padding: at width 320, pixel (2, 1) starts at byte
    // 966.
    std::size_t i = (std::size_t(y) * width + x) * 3;
    if (i + 2 >= pixels.size()) {
        return 0xFFFFFFFF;
    }
    // Without the cast, a signed char of 0xFF would widen to 0xFFFFFFFF and spill into the other
    // channels.
    auto c = [&](std::size_t k) { return unsigned(static_cast<unsigned char>(pixels[i + k])); };
    return c(0) << 16 | c(1) << 8 | c(2);
}

bool near(unsigned rgb, unsigned expected, int tolerance) {
    for (int shift : {16, 8, 0}) {
        int a = int((rgb >> shift) & 0xFF), b = int((expected >> shift) & 0xFF);
        // The limit is inclusive and applies to each channel alone: at 48, 0x80 matches 0xB0 but
        // not 0xB1.
        if (std::abs(a - b) > tolerance) {
            return false;
        }
    }
    return true;
}

} // namespace lumo::test::movie
