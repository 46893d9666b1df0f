// Pictures graded straight from a clip, against ffmpeg's own decode of the same clip.

#include "media/movie/GradedPictures.h"

#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using GradedPictures::Layout;

using Colour = std::function<void(double& r, double& g, double& b)>;

// A table of size nodes a side whose entries are f of their inputs.
GradedPictures::ColourTable tableOf(int size, const Colour& f) {
    GradedPictures::ColourTable t;
    t.size = size;
    for (int b = 0; b < size; ++b) {
        for (int g = 0; g < size; ++g) {
            for (int r = 0; r < size; ++r) {
                double R = r / double(size - 1), G = g / double(size - 1), B = b / double(size - 1);
                f(R, G, B);
                for (double v : {R, G, B}) {
                    t.entries.push_back(
                        std::uint16_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535)));
                }
            }
        }
    }
    return t;
}

// ffmpeg's decode of the clip's first frames as raw pictures: "yuv420p" as stored, or "rgb24"
// (BT.601 limited range, as an untagged clip is read), scaled to width x height.
std::string ffmpegFrames(const fs::path& clip, const std::string& format, int width, int height) {
    auto out = test::makeTempDir("ref") / "frames.raw";
    auto r =
        test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-vf",
                          "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                              ":flags=bilinear+full_chroma_int:in_color_matrix=bt601:in_range=tv",
                          "-f", "rawvideo", "-pix_fmt", format, out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Files::read(out).value_or("");
}

// How far two pictures are apart: the mean difference of their bytes, and the share of bytes
// more than 3 apart (sharp edges of saturated colours clip in RGB, as they do in the page's way).
struct Difference {
    double mean = 0;
    double far = 0;
};
Difference compare(const std::vector<std::uint8_t>& ours, const std::string& theirs,
                   std::size_t offset, const std::function<int(std::size_t, int)>& expected) {
    Difference d;
    if (offset + ours.size() > theirs.size()) {
        ADD_FAILURE() << "reference too short";
        return d;
    }
    double sum = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        int want = expected(i, static_cast<unsigned char>(theirs[offset + i]));
        int diff = std::abs(int(ours[i]) - want);
        sum += diff;
        d.far += diff > 3 ? 1 : 0;
    }
    d.mean = sum / double(ours.size());
    d.far /= double(ours.size());
    return d;
}

class GradedPicturesTest : public ::testing::Test {
protected:
    fs::path dir = test::makeTempDir("graded");

    GradedPictures::Request request(const fs::path& clip, int w, int h, Layout layout,
                                    GradedPictures::ColourTable table) {
        GradedPictures::Request r;
        r.clip = clip;
        r.width = w;
        r.height = h;
        r.layout = layout;
        r.count = 1;
        r.fps = 30;
        r.last = 10;
        r.table = std::move(table);
        return r;
    }

    // Sharp saturated edges (testsrc2), or smooth colours everywhere. The smooth picture is
    // drawn by a formula: lavfi's gradients source picks its colours at random on every run.
    fs::path testClip(bool smooth = false) {
        return test::movie::makeClip(dir / (smooth ? "smooth.mp4" : "clip.mp4"),
                                     {smooth
                                          ? "nullsrc=size=320x240:rate=30:duration=1,format=gbrp,"
                                            "geq=r='40+175*X/W':g='40+175*Y/H':"
                                            "b='128+80*sin((X+Y)/40)'"
                                          : "testsrc2=size=320x240:rate=30:duration=1"},
                                     {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
    }
};

// Colour tables of known functions over an untagged clip, against ffmpeg's decode with that
// function applied: the table's nodes fall where it is exact (linear functions), so what differs
// is the conversion's rounding.
TEST_F(GradedPicturesTest, TablesOfKnownFunctionsGiveThoseFunctionsOfTheDecodedClip) {
    const fs::path sharp = testClip(), smooth = testClip(true);
    struct Case {
        const char* name;
        int size;
        Colour f;
        Layout layout;
        int width, height;
        // The reference's value for byte i of the picture, from ffmpeg's value there.
        std::function<int(std::size_t, int)> expected;
        double mean;
        double far;
    };
    const auto same = [](std::size_t, int v) { return v; };
    const Colour identity = [](double&, double&, double&) {};
    const std::vector<Case> cases = {
        {"identity, YUV", 2, identity, Layout::yuv420, 320, 240, same, 1.0, 0.001},
        {"identity, fine table, YUV", 52, identity, Layout::yuv420, 320, 240, same, 1.0, 0.001},
        {"identity, scaled to half, YUV", 17, identity, Layout::yuv420, 160, 120, same, 0.3, 0.001},
        {"identity, odd sides, YUV", 17, identity, Layout::yuv420, 159, 119, same, 0.4, 0.001},
        {"identity, RGBA", 2, identity, Layout::rgba, 320, 240, same, 0.1, 0},
        {"inversion, RGBA", 2,
         [](double& r, double& g, double& b) { r = 1 - r, g = 1 - g, b = 1 - b; }, Layout::rgba,
         320, 240, [](std::size_t i, int v) { return i % 4 == 3 ? 255 : 255 - v; }, 0.1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through RGB and back, sharp edges of saturated colours clip: YUV compares smooth ones.
        const fs::path& clip = c.layout == Layout::yuv420 ? smooth : sharp;
        auto source = GradedPictures::Source::open(
            request(clip, c.width, c.height, c.layout, tableOf(c.size, c.f)));
        ASSERT_TRUE(source.ok()) << source.error();
        std::vector<std::uint8_t> picture;
        auto made = (*source)->next(picture);
        ASSERT_TRUE(made.ok()) << made.error();
        ASSERT_TRUE(*made);
        ASSERT_EQ(picture.size(), GradedPictures::pictureBytes(c.layout, c.width, c.height));
        Difference d;
        if (c.layout == Layout::yuv420) {
            d = compare(picture, ffmpegFrames(clip, "yuv420p", c.width, c.height), 0, c.expected);
        } else {
            // RGB 3 bytes a pixel from ffmpeg; ours RGBA.
            std::string rgb = ffmpegFrames(clip, "rgb24", c.width, c.height);
            std::string rgba;
            for (std::size_t i = 0; i + 2 < std::size_t(c.width) * c.height * 3; i += 3) {
                rgba += rgb.substr(i, 3);
                rgba += char(0);
            }
            d = compare(picture, rgba, 0,
                        [&](std::size_t i, int v) { return i % 4 == 3 ? 255 : c.expected(i, v); });
        }
        EXPECT_LE(d.mean, c.mean);
        EXPECT_LE(d.far, c.far);
    }
}

TEST_F(GradedPicturesTest, ChannelSwapMovesColoursBetweenChannels) {
    const fs::path clip =
        test::movie::makeClip(dir / "red.mp4", {"color=c=0xC01020:size=64x48:rate=30:duration=0.2"},
                              {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
    auto source = GradedPictures::Source::open(request(
        clip, 64, 48, Layout::rgba,
        tableOf(2, [](double& r, double& g, double& b) { std::swap(r, b), std::swap(r, g); })));
    ASSERT_TRUE(source.ok()) << source.error();
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE((*source)->next(picture).value_or(false));
    // (R, G, B) = (0xC0, 0x10, 0x20) becomes (G, B, R) = (0x10, 0x20, 0xC0).
    const std::size_t mid = (24 * 64 + 32) * 4;
    EXPECT_NEAR(picture[mid], 0x10, 4);
    EXPECT_NEAR(picture[mid + 1], 0x20, 4);
    EXPECT_NEAR(picture[mid + 2], 0xC0, 4);
}

// Between the table's nodes a colour is interpolated within one of the six tetrahedra of its cell:
// with two nodes a side and red out = red * green in, (0.8, 0.4, 0.2) gets red 0.4 (the trilinear
// way would give 0.32); green and blue stay.
TEST_F(GradedPicturesTest, ColoursBetweenNodesAreInterpolatedTetrahedrally) {
    const fs::path clip = test::movie::makeClip(
        dir / "brown.mp4", {"color=c=0xCC6633:size=64x48:rate=30:duration=0.2"},
        {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"});
    auto source = GradedPictures::Source::open(request(
        clip, 64, 48, Layout::rgba, tableOf(2, [](double& r, double& g, double&) { r = r * g; })));
    ASSERT_TRUE(source.ok()) << source.error();
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE((*source)->next(picture).value_or(false));
    const std::size_t mid = (24 * 64 + 32) * 4;
    EXPECT_NEAR(picture[mid], 102, 3);
    EXPECT_NEAR(picture[mid + 1], 102, 3);
    EXPECT_NEAR(picture[mid + 2], 51, 3);
}

// Frame k of this clip (10 frames a second) has luma 16 + 20 * k.
fs::path numberedClip(const fs::path& dir, const std::string& name,
                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> codec = {"-vf",      "geq=lum='16+20*N':cb=128:cr=128",
                                      "-c:v",     "libx264",
                                      "-qp",      "0",
                                      "-pix_fmt", "yuv420p",
                                      "-bf",      "2",
                                      "-g",       "4"};
    codec.insert(codec.end(), extra.begin(), extra.end());
    return test::movie::makeClip(dir / name, {"color=c=black:size=64x48:rate=10:duration=1"},
                                 codec);
}

int frameNumber(const std::vector<std::uint8_t>& yuv, int w, int h) {
    double sum = 0;
    for (int i = 0; i < w * h; ++i) {
        sum += yuv[std::size_t(i)];
    }
    return int(std::lround((sum / (w * h) - 16) / 20));
}

TEST_F(GradedPicturesTest, EachPictureShowsTheLatestFrameAtItsMoment) {
    const fs::path clip = numberedClip(dir, "numbered.mp4");
    struct Case {
        const char* name;
        double fps, start, last;
        std::int64_t count;
        std::vector<int> frames;
    };
    const std::vector<Case> cases = {
        {"the clip's own rate", 10, 0, 0.9, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"three times the rate, trimmed", 30, 0.25, 0.55, 12, {2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5}},
        {"half the rate", 5, 0.1, 10, 5, {1, 3, 5, 7, 9}},
        {"past the end: the last frame", 4, 0.5, 10, 4, {5, 7, 9, 9}},
        {"held at the last moment", 10, 0.2, 0.35, 5, {2, 3, 3, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r =
            request(clip, 64, 48, Layout::yuv420, tableOf(2, [](double&, double&, double&) {}));
        r.fps = c.fps;
        r.start = c.start;
        r.last = c.last;
        r.count = c.count;
        auto source = GradedPictures::Source::open(r);
        ASSERT_TRUE(source.ok()) << source.error();
        std::vector<int> shown;
        std::vector<std::uint8_t> picture;
        while (auto made = (*source)->next(picture)) {
            if (!*made) {
                break;
            }
            shown.push_back(frameNumber(picture, 64, 48));
        }
        EXPECT_EQ(shown, c.frames);
        EXPECT_EQ((*source)->made(), c.count);
    }
}

// Writes the quarter turns clockwise into the matrix of the movie's (one) track header, as a phone
// held upright does.
void turnTrack(const fs::path& movie, int turns) {
    std::string bytes = Files::read(movie).value_or("");
    const auto at = bytes.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    const std::size_t content = at + 4;
    const std::size_t matrix = content + (bytes[content] == 1 ? 52 : 40);
    const std::int32_t one = 0x10000;
    const std::int32_t abcd[4][4] = {
        {one, 0, 0, one}, {0, one, -one, 0}, {-one, 0, 0, -one}, {0, -one, one, 0}};
    const std::size_t offsets[4] = {0, 4, 12, 16};
    for (int k = 0; k < 4; ++k) {
        const auto v = std::uint32_t(abcd[turns][k]);
        for (int b = 0; b < 4; ++b) {
            bytes[matrix + offsets[k] + std::size_t(b)] = char((v >> (24 - 8 * b)) & 0xFF);
        }
    }
    ASSERT_TRUE(Files::writeAtomically(movie, bytes).ok());
}

TEST_F(GradedPicturesTest, ClipsTurnedByTheirHeaderAreTurned) {
    struct Case {
        int turns;
        // Where the stored picture's top left quarter lands (0 top left, 1 top right, 2 bottom
        // right, 3 bottom left).
        int corner;
    };
    for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}) {
        SCOPED_TRACE(c.turns);
        const fs::path clip = test::movie::makeMovie(
            dir / ("turned" + std::to_string(c.turns) + ".mov"),
            {"-f", "lavfi", "-i", "color=c=black:size=64x48:rate=10:duration=0.3", "-vf",
             "drawbox=x=0:y=0:w=32:h=24:c=white:t=fill", "-c:v", "libx264", "-qp", "0", "-pix_fmt",
             "yuv420p"});
        turnTrack(clip, c.turns);
        const int w = c.turns % 2 ? 48 : 64, h = c.turns % 2 ? 64 : 48;
        auto opened = GradedPictures::Source::open(
            request(clip, w, h, Layout::yuv420, tableOf(2, [](double&, double&, double&) {})));
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ((*opened)->turns(), c.turns);
        EXPECT_EQ((*opened)->displayWidth(), w);
        std::vector<std::uint8_t> picture;
        ASSERT_TRUE((*opened)->next(picture).value_or(false));
        const int xs[4] = {w / 4, 3 * w / 4, 3 * w / 4, w / 4};
        const int ys[4] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
        for (int corner = 0; corner < 4; ++corner) {
            const int y = picture[std::size_t(ys[corner] * w + xs[corner])];
            if (corner == c.corner) {
                EXPECT_GT(y, 200) << "corner " << corner;
            } else {
                EXPECT_LT(y, 40) << "corner " << corner;
            }
        }
    }
}

TEST_F(GradedPicturesTest, TablesAndClipsThatCannotBeUsedAreRefusedWithTheirKind) {
    std::vector<std::uint8_t> bytes(2 * 2 * 2 * 6, 0);
    EXPECT_TRUE(GradedPictures::readTable(2, bytes).ok());
    struct TableCase {
        int size;
        std::size_t bytes;
    };
    for (auto [size, length] : std::vector<TableCase>{
             {1, 6}, {130, 130u * 130 * 130 * 6}, {52, 52u * 52 * 52 * 6 - 1}, {3, 0}}) {
        auto table = GradedPictures::readTable(size, std::vector<std::uint8_t>(length, 0));
        ASSERT_FALSE(table.ok()) << size;
        EXPECT_EQ(table.kind(), ErrorKind::invalid);
    }
    auto good = tableOf(2, [](double&, double&, double&) {});
    const fs::path garbage = dir / "garbage.mov";
    ASSERT_TRUE(Files::writeAtomically(garbage, std::string(4096, 'x')).ok());
    const fs::path silent = test::movie::makeMovie(
        dir / "sound.m4a", {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac"});
    struct ClipCase {
        const char* name;
        fs::path clip;
        GradedPictures::ColourTable table;
        ErrorKind kind;
    };
    auto broken = good;
    broken.entries.pop_back();
    const std::vector<ClipCase> cases = {
        {"no such file", dir / "missing.mov", good, ErrorKind::notFound},
        {"not a movie", garbage, good, ErrorKind::invalid},
        {"no video track", silent, good, ErrorKind::invalid},
        {"a table of the wrong length", testClip(), broken, ErrorKind::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source =
            GradedPictures::Source::open(request(c.clip, 64, 48, Layout::yuv420, c.table));
        ASSERT_FALSE(source.ok());
        EXPECT_EQ(source.kind(), c.kind);
    }
}

} // namespace
} // namespace lumo
