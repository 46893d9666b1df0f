// PersonMask::generate and its parts: base64 and image input, the mask size, the PNG conversion
// rules, the "no person" rule, and the mask itself on photos with and without a person.
#include "personmask/MaskPng.h"
#include "personmask/MaskRequest.h"
#include "personmask/PersonMask.h"

#include "platform/Base64.h"
#include "platform/MainQueue.h"

#include "TestImages.h"
#include "TestSupport.h"
#include "media/image/HeicBomb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace lumo::personmask {
namespace {

// What a completion delivered, and how often. The sizes start at -1 and a failure leaves them
// alone, so they cannot be mistaken for a reported size. The info text holds the mask's kind on
// success and the failure text otherwise.
struct Answer {
    int calls = 0;
    bool onMainThread = false;
    std::optional<std::string> png;
    int width = -1;
    int height = -1;
    std::string info;

    // The mask's parts, or its failure text (a failure has no picture and no size: what the page
    // receives then is the end-to-end tests' matter).
    void take(Result<PersonMask::Mask> mask) {
        if (mask) {
            png = mask->pngBase64;
            width = mask->width;
            height = mask->height;
            info = mask->kind;
        } else {
            png.reset();
            info = mask.error();
        }
    }
};

// Runs generate and waits on the main loop for its completion (and a little longer, to see that
// no second call follows).
Answer generateAndWait(std::string b64) {
    // The completion shares ownership of the answer, so one that arrives after the wait has given
    // up still writes to live memory.
    auto answer = std::make_shared<Answer>();
    PersonMask::generate(std::move(b64), [answer](Result<PersonMask::Mask> mask) {
        answer->calls++;
        answer->onMainThread = MainQueue::isMainThread();
        answer->take(std::move(mask));
    });
    // Not fatal, since the function returns a value: after a timeout the caller gets an answer
    // with calls at 0 and fails its own checks.
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return answer->calls > 0; }, std::chrono::seconds(30)));
    test::runMainLoopFor(std::chrono::milliseconds(50));
    return *answer;
}

std::string b64(const std::string& bytes) {
    return Base64::encode(bytes);
}

// Decodes the answer's picture for the pixel checks. Callers use it where a mask is expected, as a
// missing picture is itself a test failure here.
test::GreyPng maskOf(const Answer& a) {
    EXPECT_TRUE(a.png);
    auto bytes = Base64::decodeStrict(a.png.value_or(""));
    EXPECT_TRUE(bytes);
    auto png = test::decodeGreyPng(std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(png);
    return png.value_or(test::GreyPng{});
}

// Mean mask value over a box of the mask, the box given in fractions of the picture.
double meanIn(const test::GreyPng& m, double x0, double y0, double x1, double y1) {
    // The fractions are cut down to whole pixels and the far edges are excluded: 0.40 to 0.56 of a
    // 512 pixel width covers columns 204 to 285.
    double sum = 0;
    int n = 0;
    for (int y = int(y0 * m.height); y < int(y1 * m.height); ++y) {
        for (int x = int(x0 * m.width); x < int(x1 * m.width); ++x) {
            sum += m.pixels[size_t(y) * m.width + x];
            ++n;
        }
    }
    // A box without pixels gives -1, which no real mean can be, instead of a division by zero.
    return n ? sum / n : -1;
}

// The astronaut portrait: face and chest are person, the flag at the top left and the dark
// background at the top right are not.
void expectAstronaut(const test::GreyPng& m) {
    // Mask values run from 0 to 255, so the bounds ask for nearly full person and nearly none
    // while leaving room for soft edges. Boxes in fractions let the same check serve the square,
    // the 640 x 512 and the 1024 x 768 masks.
    EXPECT_GT(meanIn(m, 0.40, 0.12, 0.56, 0.30), 220) << "face";
    EXPECT_GT(meanIn(m, 0.30, 0.55, 0.60, 0.80), 220) << "chest";
    EXPECT_LT(meanIn(m, 0.00, 0.00, 0.12, 0.20), 30) << "flag";
    EXPECT_LT(meanIn(m, 0.85, 0.00, 1.00, 0.15), 30) << "background";
}

// A value is multiplied by 255, rounded and held within 0 to 255: 0.5 gives 127.5 and so 128,
// 0.998 gives 254.49 and so 254, 0.002 gives 0.51 and so 1. Values that are not finite become 0,
// so positive infinity does not count as a very large 1.5.
TEST(PersonMaskPng, ConvertsFloatsByTheRules) {
    struct Case {
        float v;
        uint8_t expected;
    };
    std::vector<Case> cases = {
        {1.0f, 255},        {0.5f, 128},   {0.0f, 0},      {0.998f, 254}, {1.5f, 255}, {-0.3f, 0},
        {std::nanf(""), 0}, {INFINITY, 0}, {-INFINITY, 0}, {0.001f, 0},   {0.002f, 1},
    };
    // One row per case, two pixels wide, rows padded to 16 bytes.
    int w = 2, h = int(cases.size());
    // Sixteen bytes are four floats, so each row has two pixels and two floats of padding. The
    // padding holds 7, which would show up as 255 if the rows were read without their stride.
    std::vector<float> buffer(size_t(h) * 4, 7.f);
    for (int y = 0; y < h; ++y) {
        buffer[size_t(y) * 4] = cases[size_t(y)].v;
        buffer[size_t(y) * 4 + 1] = cases[size_t(y)].v;
    }
    // The buffer is described by width, height, bytes per row, format and data; the stride is in
    // bytes, not in elements.
    auto text = pngBase64({w, h, 16, MaskBuffer::Format::Float32, buffer.data()});
    ASSERT_TRUE(text);
    // The text must be one unbroken line, as strict decoding refuses line breaks.
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
    auto bytes = Base64::decodeStrict(*text);
    ASSERT_TRUE(bytes);
    auto png = test::decodeGreyPng(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->greyEightBit);
    ASSERT_EQ(png->width, w);
    ASSERT_EQ(png->height, h);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(png->pixels[size_t(y) * w], cases[size_t(y)].expected) << cases[size_t(y)].v;
        EXPECT_EQ(png->pixels[size_t(y) * w + 1], cases[size_t(y)].expected);
    }
}

TEST(PersonMaskPng, CopiesBytesRowByRow) {
    // Three pixels wide, rows 5 bytes apart: the two padding bytes never reach the PNG.
    const uint8_t rows[] = {0, 128, 255, 9, 9, 1, 2, 3, 9, 9};
    // Byte values are taken as they are, with no scaling: 128 stays 128.
    auto text = pngBase64({3, 2, 5, MaskBuffer::Format::Byte, rows});
    ASSERT_TRUE(text);
    auto bytes = Base64::decodeStrict(*text);
    auto png = test::decodeGreyPng(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(png);
    // Comparing the whole vector checks the pixel count as well, so a padding byte that slipped in
    // would fail here.
    EXPECT_EQ(png->pixels, (std::vector<uint8_t>{0, 128, 255, 1, 2, 3}));
}

// A zero width, a negative height and a null pointer are each refused. The first two pass a valid
// pointer, so the size alone must be the reason.
TEST(PersonMaskPng, NothingForAnEmptyBuffer) {
    float one = 1;
    EXPECT_FALSE(pngBase64({0, 1, 4, MaskBuffer::Format::Float32, &one}));
    EXPECT_FALSE(pngBase64({1, -1, 4, MaskBuffer::Format::Float32, &one}));
    EXPECT_FALSE(pngBase64({1, 1, 4, MaskBuffer::Format::Float32, nullptr}));
}

TEST(PersonMaskPng, IndependentReaderSeesEightBitGreyWithoutAlpha) {
    std::vector<uint8_t> pixels(64 * 48);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The cast wraps at 256, so neighbouring pixels differ throughout: pixel 36 is 252 and
        // pixel 37, from 259, is 3.
        pixels[i] = uint8_t(i * 7);
    }
    auto text = pngBase64({64, 48, 64, MaskBuffer::Format::Byte, pixels.data()});
    ASSERT_TRUE(text);
    auto bytes = Base64::decodeStrict(*text);
    auto file = test::makeTempDir("png") / "mask.png";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before exiftool reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    // Given three times, -s makes exiftool print bare values, one per line, in the order the tags
    // are asked for. The test needs exiftool installed.
    auto r = test::runCommand({"exiftool", "-s", "-s", "-s", "-ImageWidth", "-ImageHeight",
                               "-BitDepth", "-ColorType", file.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "64\n48\n8\nGrayscale\n");
}

// The longer side is capped at 1024 and the other follows in proportion, rounded: 6000 x 1000
// gives 1000 * 1024 / 6000 = 170.67, so 171. Pictures within the cap keep their size and are never
// enlarged, and 1025 x 1 still keeps a height of 1.
TEST(PersonMaskSize, FitsTheLongerSideAndKeepsTheAspect) {
    struct Case {
        int w, h, mw, mh;
    };
    for (auto c : std::vector<Case>{{4000, 3000, 1024, 768},
                                    {3000, 4000, 768, 1024},
                                    {512, 600, 512, 600},
                                    {1024, 1024, 1024, 1024},
                                    {1025, 1, 1024, 1},
                                    {4032, 3024, 1024, 768},
                                    {6000, 1000, 1024, 171},
                                    {1, 1, 1, 1}}) {
        EXPECT_EQ(maskSize(c.w, c.h), std::make_pair(c.mw, c.mh)) << c.w << "x" << c.h;
    }
}

TEST(PersonMaskRule, NeedsAConfidentAreaOfOnePercent) {
    // Ten thousand values make 100 of them exactly one percent. The rest stay at 0.02, a
    // background that must not count.
    auto field = [](size_t high, float value) {
        std::vector<float> p(10000, 0.02f);
        std::fill(p.begin(), p.begin() + long(high), value);
        return p;
    };
    EXPECT_TRUE(hasPerson(field(100, 0.97f)));  // 1 %, confident
    EXPECT_FALSE(hasPerson(field(99, 0.97f)));  // just under 1 %
    // Half the field at 0.7 is refused and half at 0.9 is accepted, so area cannot make up for low
    // confidence.
    EXPECT_FALSE(hasPerson(field(5000, 0.7f))); // large but hesitant
    EXPECT_TRUE(hasPerson(field(5000, 0.9f)));
    EXPECT_FALSE(hasPerson(field(0, 0.f)));
    // An empty field is an answer of "no person", not an error.
    EXPECT_FALSE(hasPerson({}));
}

TEST(PersonMaskGenerate, RefusesTextThatIsNotStrictBase64) {
    auto jpeg = b64(test::readFile(test::portraitJpeg()));
    // Each text but the empty one is made from a good photo, so only the broken encoding can be
    // the cause of the refusal.
    std::vector<std::string> bad = {
        jpeg.substr(0, 76) + "\n" + jpeg.substr(76),  // a line break
        jpeg.substr(0, 100) + "*" + jpeg.substr(101), // a foreign character
        jpeg.substr(0, jpeg.size() - 1),              // a length that is not a multiple of four
        "",
    };
    // A refusal keeps the same contract as a mask: one completion, on the main thread.
    for (const auto& text : bad) {
        auto a = generateAndWait(text);
        EXPECT_EQ(a.calls, 1);
        EXPECT_TRUE(a.onMainThread);
        EXPECT_FALSE(a.png);
        EXPECT_EQ(a.info, "输入图片无法解码");
    }
}

TEST(PersonMaskGenerate, RefusesBytesThatAreNotAnImage) {
    auto jpeg = test::readFile(test::portraitJpeg());
    // The Base64 is valid here and the picture is not: plain text, a JPEG cut after 200 bytes, a
    // bare PNG signature and a bare WebP header. The explicit lengths matter, since the zero bytes
    // in the RIFF header would otherwise end the string early.
    for (const std::string& bytes :
         {std::string("just some text, not a picture"), jpeg.substr(0, 200),
          std::string("\x89PNG\r\n\x1a\n", 8), std::string("RIFF\0\0\0\0WEBPVP8 ", 16)}) {
        auto a = generateAndWait(b64(bytes));
        EXPECT_EQ(a.calls, 1);
        EXPECT_FALSE(a.png);
        EXPECT_EQ(a.info, "输入图片无法解码");
    }
}

TEST(PersonMaskGenerate, ABombGetsTheUsualFailure) {
    // A few kilobytes declaring 32x24 over a coded 4096x3072 picture: refused unopened.
    auto bomb = test::heicBomb(32, 24, 4096, 3072);
    // The caller sees the same text as for any unreadable picture, with nothing that sets this
    // case apart.
    auto a = generateAndWait(b64(std::string(bomb.begin(), bomb.end())));
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(a.png);
    EXPECT_EQ(a.info, "输入图片无法解码");
}

TEST(PersonMaskGenerate, MasksThePersonInAPhoto) {
    auto a = generateAndWait(b64(test::readFile(test::astronautPng())));
    EXPECT_EQ(a.calls, 1);
    EXPECT_TRUE(a.onMainThread);
    EXPECT_EQ(a.info, "person");
    // Both sides are under the cap of 1024, so the mask has the picture's own size.
    EXPECT_EQ(a.width, 512);
    EXPECT_EQ(a.height, 512);
    auto m = maskOf(a);
    EXPECT_TRUE(m.greyEightBit);
    EXPECT_EQ(m.width, 512);
    EXPECT_EQ(m.height, 512);
    expectAstronaut(m);
}

TEST(PersonMaskGenerate, ReportsPhotosWithoutAPerson) {
    // These photos decode well, so the failure text must be the one about the missing person and
    // not the one about unreadable input.
    for (const auto& file : {test::rocketJpeg(), test::coffeePng()}) {
        auto a = generateAndWait(b64(test::readFile(file)));
        EXPECT_EQ(a.calls, 1);
        EXPECT_FALSE(a.png) << file;
        EXPECT_EQ(a.info, "画面里没有检测到人物") << file;
    }
}

TEST(PersonMaskGenerate, ReadsEveryInputFormat) {
    // All four files are encoded from the same pixels, so a difference between them comes from the
    // format alone.
    auto rgb = test::decodeRgb(test::readFile(test::astronautPng()));
    // Not square, so that a swapped or stretched mask would show.
    auto wide = test::resizeRgb(rgb, 640, 512);
    struct Format {
        const char* name;
        std::string bytes;
    };
    std::vector<Format> formats = {{"jpeg", test::encodeJpeg(wide)},
                                   {"png", test::encodePng(wide)},
                                   {"webp", test::encodeWebp(wide)},
                                   {"heic", test::encodeHeic(wide)}};
    for (const auto& f : formats) {
        // An encoder that produced nothing would otherwise look like a decoding failure in
        // generate.
        ASSERT_FALSE(f.bytes.empty()) << f.name;
        auto a = generateAndWait(b64(f.bytes));
        EXPECT_EQ(a.info, "person") << f.name;
        EXPECT_EQ(a.width, 640) << f.name;
        EXPECT_EQ(a.height, 512) << f.name;
        // With no picture the checks above have already failed, so the pixel checks are skipped
        // and the loop goes on to the next format.
        if (a.png) {
            expectAstronaut(maskOf(a));
        }
    }
}

TEST(PersonMaskGenerate, LargePhotoGetsACappedMaskOnItsGrid) {
    auto rgb = test::decodeRgb(test::readFile(test::astronautPng()));
    // The square portrait is stretched to 4:3. Each axis scales evenly, so face, chest and flag
    // stay at the same fractions and the usual boxes still apply.
    auto big = test::resizeRgb(rgb, 4000, 3000);
    auto a = generateAndWait(b64(test::encodeJpeg(big, 85)));
    EXPECT_EQ(a.info, "person");
    EXPECT_EQ(a.width, 1024);
    EXPECT_EQ(a.height, 768);
    expectAstronaut(maskOf(a));
}

TEST(PersonMaskGenerate, OrientationTagIsNotApplied) {
    // The portrait is 512 wide and 600 high as stored; orientation 6 would show it 600 x 512.
    auto jpeg = test::withExifOrientation(test::readFile(test::portraitJpeg()), 6);
    // The size shows which grid the mask uses, and the boxes below show that its content lies the
    // same way round.
    auto a = generateAndWait(b64(jpeg));
    EXPECT_EQ(a.info, "person");
    EXPECT_EQ(a.width, 512);
    EXPECT_EQ(a.height, 600);
    auto m = maskOf(a);
    // Head and shoulders upright in the stored grid: person at the bottom middle, not at a side.
    EXPECT_GT(meanIn(m, 0.3, 0.8, 0.7, 1.0), 200);
    EXPECT_LT(meanIn(m, 0.0, 0.0, 0.15, 0.3), 60);
}

TEST(PersonMaskGenerate, ConcurrentRequestsEachAnswerOnce) {
    auto photo = b64(test::readFile(test::astronautPng()));
    auto nothing = b64(test::readFile(test::rocketJpeg()));
    constexpr int requests = 8;
    std::vector<Answer> answers(requests);
    // Atomic because a completion off the main thread, the very thing counted here, could run
    // beside others.
    std::atomic<int> offMain{0};
    for (int i = 0; i < requests; ++i) {
        // Even requests send the portrait and odd ones the rocket, so an answer handed to the
        // wrong request shows in its text. The index is captured by value because the loop moves
        // on before the completions run.
        PersonMask::generate(i % 2 ? nothing : photo, [&, i](Result<PersonMask::Mask> mask) {
            if (!MainQueue::isMainThread()) {
                offMain++;
            }
            auto& a = answers[size_t(i)];
            a.calls++;
            a.take(std::move(mask));
        });
    }
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            // Waits until each request has answered at least once; a second answer is caught by
            // the exact count further down.
            return std::all_of(answers.begin(), answers.end(), [](auto& a) { return a.calls; });
        },
        std::chrono::seconds(60)));
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(offMain, 0);
    for (int i = 0; i < requests; ++i) {
        const auto& a = answers[size_t(i)];
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.info, i % 2 ? "画面里没有检测到人物" : "person");
        // Every portrait request must give the same PNG text as the first, so requests running
        // together must not disturb one another.
        if (i % 2 == 0) {
            EXPECT_EQ(a.png, answers[0].png) << "same photo, same mask";
        }
    }
}

// The model is loaded once per process, so these run the same request in a process of their own.
TEST(PersonMaskModelFile, MissingOrDamagedModelIsARequestFailure) {
    // The tool comes from the build directory and must be built before this test runs.
    auto tool = (test::buildDir() / "src/tool/lumo-tool").string();
    auto damaged = test::makeTempDir("model") / "selfie_segmentation.tflite";
    // The file exists and can be opened but is far too short to be a model, which sets it apart
    // from the path that does not exist.
    std::ofstream(damaged, std::ios::binary) << "TFL3 is not enough";
    auto out = test::makeTempDir("out") / "mask.png";
    for (const auto& model : {test::home() / "no-such-model.tflite", damaged}) {
        // env sets the model path for the child process alone, so the tests in this process keep
        // their own model.
        auto r = test::runCommand({"/usr/bin/env", "LUMO_PERSON_MODEL=" + model.string(), tool,
                                   "mask", test::astronautPng().string(), out.string()});
        EXPECT_EQ(r.exitCode, 1) << model;
        EXPECT_EQ(r.err.rfind("分割请求失败：", 0), 0u) << r.err;
        // The output must be longer than the prefix and its line break, so some reason has to
        // follow it.
        EXPECT_GT(r.err.size(), std::string("分割请求失败：\n").size()) << r.err;
        // Both runs name the same output path, so neither may leave a file there.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(PersonMaskTool, WritesTheMaskOrPrintsTheFailure) {
    auto tool = (test::buildDir() / "src/tool/lumo-tool").string();
    auto out = test::makeTempDir("tool") / "mask.png";
    auto r = test::runCommand({tool, "mask", test::portraitJpeg().string(), out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The tool reports the size and the kind on standard output; the file itself is checked below.
    EXPECT_NE(r.out.find("512 x 600, person"), std::string::npos) << r.out;
    auto png = test::decodeGreyPng(test::readFile(out));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 512);
    EXPECT_EQ(png->height, 600);

    auto none = test::makeTempDir("tool") / "none.png";
    r = test::runCommand({tool, "mask", test::rocketJpeg().string(), none.string()});
    EXPECT_EQ(r.exitCode, 1);
    // Compared whole: this failure is printed without the prefix that a model failure gets, and
    // with nothing after it.
    EXPECT_EQ(r.err, "画面里没有检测到人物\n");
    EXPECT_FALSE(std::filesystem::exists(none));

    auto text = test::makeTempDir("tool") / "text.jpg";
    std::ofstream(text) << "not a picture";
    // The output path of the previous run can be used again because that run left no file there.
    r = test::runCommand({tool, "mask", text.string(), none.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "输入图片无法解码\n");
}

} // namespace
} // namespace lumo::personmask
