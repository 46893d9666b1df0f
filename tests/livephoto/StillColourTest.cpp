// The colours of a prepared still as colour-managed readers see them. Sources are written by
// Pillow (through LittleCMS, with the Ghostscript ICC profiles); the prepared HEIC is read back by
// libheif's heif-convert and rendered to sRGB through its own profile by Pillow, then compared with
// Pillow's rendering of the source.
#include "LivePhotoFixtures.h"
#include "TestSupport.h"
#include "livephoto/StillPreparation.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

const std::string ghostscript = "/usr/share/color/icc/ghostscript/";

// make KIND SOURCE REFERENCE: writes the source still of KIND and Pillow's sRGB rendering of it.
// show PNG REFERENCE: renders PNG to sRGB through its embedded profile and prints the mean and the
// 99th percentile of the absolute differences from REFERENCE, and the profile's colour space.
const char* script = R"(
import io, random, struct, sys
from PIL import Image, ImageCms, PngImagePlugin
srgb = ImageCms.createProfile('sRGB')
def rendered(im):
    icc = im.info.get('icc_profile')
    if not icc:
        return im.convert('RGB')
    return ImageCms.profileToProfile(im, io.BytesIO(icc), srgb, outputMode='RGB')
if sys.argv[1] == 'make':
    kind, out, ref, gs = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    random.seed(7)
    w, h = 320, 240
    rgb = Image.new('RGB', (w, h))
    n = lambda: random.randint(0, 8)  # enough texture that no coding is trivially small
    rgb.putdata([(x * 247 // w + n(), y * 247 // h + n(), 60 + (x + 2 * y) * 120 // (w + 2 * h) + n())
                 for y in range(h) for x in range(w)])
    if kind == 'grey-jpeg':
        src = rgb.convert('L')
        src.save(out, quality=95, icc_profile=open(gs + 'default_gray.icc', 'rb').read())
    elif kind == 'cmyk-jpeg':
        icc = open(gs + 'default_cmyk.icc', 'rb').read()
        src = ImageCms.profileToProfile(rgb, srgb, io.BytesIO(icc), outputMode='CMYK')
        src.save(out, quality=95, icc_profile=icc)
    elif kind.startswith('sampled-'):  # plain JPEGs whose chroma is sampled 4:4:4, 4:2:2, 4:2:0
        rgb.save(out, quality=95, subsampling=int(kind[-1]))
    elif kind == 'rgb-jpeg':
        icc = open(gs + 'a98.icc', 'rb').read()
        src = ImageCms.profileToProfile(rgb, srgb, io.BytesIO(icc), outputMode='RGB')
        src.save(out, quality=95, icc_profile=icc)
    else:  # grey-png-16 with a grey profile, untagged-png-16 without
        src = Image.new('I;16', (w, h))
        src.putdata([v * 257 for v in rgb.convert('L').getdata()])
        tagged = kind == 'grey-png-16'
        src.save(out, **({'icc_profile': open(gs + 'sgray.icc', 'rb').read()} if tagged else {}))
    src = Image.open(out)
    if src.mode in ('I', 'I;16'):  # Pillow opens 16-bit grey as 32-bit integers
        ref_im = Image.new('L', src.size)
        ref_im.putdata([v // 257 for v in src.getdata()])
        if src.info.get('icc_profile'):
            ref_im.info['icc_profile'] = src.info['icc_profile']
        src = ref_im
    rendered(src).save(ref)
else:
    png, ref = sys.argv[2], sys.argv[3]
    im = Image.open(png)
    icc = im.info.get('icc_profile')
    space = ImageCms.getProfileInfo(io.BytesIO(icc)) and \
        ImageCms.ImageCmsProfile(io.BytesIO(icc)).profile.xcolor_space.strip() if icc else 'none'
    shown = rendered(im).getdata()
    want = Image.open(ref).convert('RGB').getdata()
    diffs = sorted(abs(a - b) for p, q in zip(shown, want) for a, b in zip(p, q))
    print(sum(diffs) / len(diffs), diffs[len(diffs) * 99 // 100], space)
)";

CommandResult python(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", "-c", script});
    return runCommand(args);
}

} // namespace

TEST(StillColour, ColourManagedReadersShowEveryPreparedStillAsItsSource) {
    struct Case {
        const char* kind;
        const char* file;
        const char* shownSpace; // the colour space of the profile the prepared still carries
    } cases[] = {
        {"grey-jpeg", "grey.jpg", "RGB"},           {"cmyk-jpeg", "cmyk.jpg", "RGB"},
        {"grey-png-16", "grey16.png", "RGB"},       {"rgb-jpeg", "wide.jpg", "RGB"},
        {"untagged-png-16", "plain16.png", "none"},
        // Taken as YCbCr samples straight into the coding, chroma averaged down to 4:2:0.
        {"sampled-0", "s444.jpg", "none"},
        {"sampled-1", "s422.jpg", "none"},
        {"sampled-2", "s420.jpg", "none"},
    };
    auto dir = makeTempDir();
    // One case's failed assertion ends that case only.
    auto check = [&dir](const Case& c) {
        fs::path source = dir / c.file, reference = dir / (std::string(c.kind) + "-ref.png");
        auto made = python({"make", c.kind, source.string(), reference.string(), ghostscript});
        ASSERT_EQ(made.exitCode, 0) << made.err;

        auto prepared =
            LivePhotoExport::prepare(source, c.file, "C0L0UR00-0000-4000-8000-000000000001");
        ASSERT_NE(prepared.file, source);
        auto tags = live::stillTags(prepared.file);
        EXPECT_EQ(tags.value("ICC-header:ColorSpaceData", std::string("none")),
                  std::string(c.shownSpace) == "none" ? "none" : "RGB ")
            << tags.dump(1);

        fs::path shown = dir / (std::string(c.kind) + "-shown.png");
        auto converted = runCommand({"heif-convert", prepared.file.string(), shown.string()});
        ASSERT_EQ(converted.exitCode, 0) << converted.out << converted.err;
        ASSERT_TRUE(fs::exists(shown) && fs::file_size(shown) > 0) << converted.err;
        auto compared = python({"show", shown.string(), reference.string()});
        ASSERT_EQ(compared.exitCode, 0) << compared.err;
        double mean = 0, nearlyAll = 0;
        std::string space;
        std::istringstream(compared.out) >> mean >> nearlyAll >> space;
        EXPECT_EQ(space, c.shownSpace) << compared.out;
        // What is left is the HEVC coding at quality 90.
        EXPECT_LT(mean, 3.0) << compared.out;
        EXPECT_LT(nearlyAll, 12) << compared.out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        check(c);
    }
}
