// PNG tones as other readers see them: 16-bit files without colour chunks are sRGB, and the gAMA,
// sRGB, iCCP and cICP chunks decide (in the format's order of precedence) whether the pixels are
// converted. Every fixture is written here by Pillow or ffmpeg, never by our own encoder.
#include "TestSupport.h"
#include "media/image/ColourProfile.h"
#include "media/image/ImageDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

// The 8-bit tones of the ramp, one band of columns each.
const std::vector<int> ramp = {0, 32, 64, 126, 128, 192, 255};
constexpr int width = 7 * 8, height = 4;

std::vector<uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int toneAt(int x) {
    return ramp[size_t(x) * ramp.size() / width];
}

// A grey ramp written by Pillow in mode (I;16 for 16 bits, L for 8), with the chunks that the
// Python code chunks adds to the PngInfo `info` (and icc, when not empty, as iCCP). Pillow writes
// no public chunk it does not know, so those go into the list `after_ihdr` as (type, data) and
// are put in place after Pillow has written the file.
fs::path pillowRamp(const fs::path& dir, const std::string& name, const std::string& mode,
                    const std::string& chunks, const std::string& icc = "") {
    fs::path out = dir / name;
    std::string script = "import struct, sys\n"
                         "from PIL import Image, PngImagePlugin\n"
                         "ramp = [0, 32, 64, 126, 128, 192, 255]\n"
                         "mode = '" +
                         mode +
                         "'\n"
                         "w, h = " +
                         std::to_string(width) + ", " + std::to_string(height) +
                         "\n"
                         "im = Image.new(mode, (w, h))\n"
                         "scale = 257 if mode == 'I;16' else 1\n"
                         "im.putdata([ramp[x * len(ramp) // w] * scale for y in range(h) "
                         "for x in range(w)])\n"
                         "info = PngImagePlugin.PngInfo()\n"
                         "after_ihdr = []\n" +
                         chunks +
                         "\n"
                         "extra = {}\n"
                         "icc = '" +
                         icc +
                         "'\n"
                         "if icc: extra['icc_profile'] = open(icc, 'rb').read()\n"
                         "im.save(sys.argv[1], pnginfo=info, **extra)\n"
                         "import zlib\n"
                         "d = open(sys.argv[1], 'rb').read()\n"
                         "add = b''.join(struct.pack('>I', len(v)) + t + v + "
                         "struct.pack('>I', zlib.crc32(t + v)) for t, v in after_ihdr)\n"
                         "open(sys.argv[1], 'wb').write(d[:33] + add + d[33:])\n";
    // Debian's interpreter, where python3-pil is installed.
    auto r = runCommand({"/usr/bin/python3", "-c", script, out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

// The ramp in 16-bit colour (rgb48be or rgba64be, alpha 50 %), written by ffmpeg's PNG encoder.
fs::path ffmpegRamp(const fs::path& dir, const std::string& name, bool alpha) {
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> raw;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                int v = c == 3 ? 128 * 257 : toneAt(x) * 257;
                raw.push_back(uint8_t(v >> 8));
                raw.push_back(uint8_t(v));
            }
    fs::path rawFile = dir / (name + ".raw");
    std::ofstream(rawFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    fs::path out = dir / name;
    auto r = runCommand({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                         alpha ? "rgba64be" : "rgb48be", "-s",
                         std::to_string(width) + "x" + std::to_string(height), "-i",
                         rawFile.string(), "-frames:v", "1", out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

// What ffmpeg, which ignores the colour chunks, decodes: the stored tones.
std::vector<int> ffmpegTones(const fs::path& png) {
    auto r = runCommand({"sh", "-c",
                         "ffmpeg -v error -i '" + png.string() +
                             "' -vf format=gray -f rawvideo - | od -An -tu1 -v"});
    std::vector<int> row;
    std::istringstream in(r.out);
    for (int v; in >> v && int(row.size()) < width;)
        row.push_back(v);
    return row;
}

std::string gama(double gamma) {
    return "info.add(b'gAMA', struct.pack('>I', " + std::to_string(int(gamma * 100000)) + "))";
}

// A tone of a file whose gAMA chunk says gamma, shown on an sRGB (2.2) display.
int displayed(int tone, double gamma) {
    return int(std::lround(255 * std::pow(tone / 255.0, 1 / (gamma * 2.2))));
}

} // namespace

TEST(PngTones, ColourChunksDecideWhetherTheTonesAreConverted) {
    auto dir = makeTempDir();
    const std::string greyProfile = "/usr/share/color/icc/ghostscript/sgray.icc";
    const std::string srgb = "info.add(b'sRGB', b'\\x00')";
    const std::string cicp = "after_ihdr.append((b'cICP', bytes([1, 13, 0, 1])))";
    struct Case {
        const char* name;
        fs::path file;
        double convertedFromGamma; // 0: the stored tones stand
    } cases[] = {
        {"16-bit grey, untagged", pillowRamp(dir, "g16.png", "I;16", ""), 0},
        {"8-bit grey, untagged", pillowRamp(dir, "g8.png", "L", ""), 0},
        {"16-bit colour, untagged", ffmpegRamp(dir, "rgb48.png", false), 0},
        {"16-bit colour with alpha, untagged", ffmpegRamp(dir, "rgba64.png", true), 0},
        {"16-bit grey, sRGB", pillowRamp(dir, "g16s.png", "I;16", srgb + "\n" + gama(0.45455)), 0},
        {"16-bit grey, linear gAMA", pillowRamp(dir, "g16lin.png", "I;16", gama(1.0)), 1.0},
        {"8-bit grey, linear gAMA", pillowRamp(dir, "g8lin.png", "L", gama(1.0)), 1.0},
        {"8-bit grey, gAMA 1/1.8", pillowRamp(dir, "g8mac.png", "L", gama(1 / 1.8)), 1 / 1.8},
        // A profile or a coding-independent description outranks gAMA: the pixels are in that
        // space and carry it, unconverted.
        {"16-bit grey, iCCP over gAMA",
         pillowRamp(dir, "g16icc.png", "I;16", gama(1.0), greyProfile), 0},
        {"8-bit grey, cICP over gAMA", pillowRamp(dir, "g8cicp.png", "L", cicp + "\n" + gama(1.0)),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = readBytes(c.file);
        auto stored = ffmpegTones(c.file);
        ASSERT_EQ(int(stored.size()), width);
        for (int x = 0; x < width; ++x)
            ASSERT_NEAR(stored[size_t(x)], toneAt(x), 1) << "ffmpeg reads the fixture, x " << x;
        auto img = ImageDecoder::decode(bytes);
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, width);
        for (int x = 0; x < width; ++x) {
            int tone = toneAt(x);
            int expected = c.convertedFromGamma ? displayed(tone, c.convertedFromGamma) : tone;
            for (int ch = 0; ch < 3; ++ch) {
                ASSERT_NEAR(int(img->pixels[size_t(x) * img->channels + ch]), expected,
                            c.convertedFromGamma ? 2 : 0)
                    << "tone " << tone << " channel " << ch;
            }
        }
        if (img->channels == 4) {
            EXPECT_EQ(int(img->pixels[3]), 128);
        }
    }
    // The profile that outranked gAMA is the one the picture carries.
    EXPECT_FALSE(ImageColour::of(readBytes(dir / "g16icc.png")).icc.empty());
    EXPECT_TRUE(ImageColour::of(readBytes(dir / "g8cicp.png")).nclx);
}

TEST(PngTones, SixteenBitAlphaCanBeDroppedWithoutTouchingTheColours) {
    auto dir = makeTempDir();
    auto img =
        ImageDecoder::decode(readBytes(ffmpegRamp(dir, "rgba64.png", true)), {.keepAlpha = false});
    ASSERT_TRUE(img);
    ASSERT_EQ(img->channels, 3);
    for (int x = 0; x < width; ++x)
        ASSERT_EQ(int(img->pixels[size_t(x) * 3]), toneAt(x)) << x;
}
