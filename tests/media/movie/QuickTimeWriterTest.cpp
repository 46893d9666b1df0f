// The QuickTime writer refuses samples and formats that a Live Photo movie cannot carry.
#include "media/movie/QuickTimeWriter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumo {
namespace {

namespace fs = std::filesystem;

TEST(QuickTimeWriterSamples, RefusesDecodeTimesThatDoNotIncrease) {
    fs::path dir = test::makeTempDir("order");
    VideoSampleFormat format;
    format.codec = "h264";
    format.extradata = std::string("\x01\x64\x00\x1f\xff\xe0\x00", 7);
    format.width = 16;
    format.height = 16;
    QuickTimeVideoTrack track{*QuickTimeWriter::videoSampleEntry(format), 600, {16, 16}, {}};
    auto writer = QuickTimeWriter::create(dir / "o.mov", track);
    ASSERT_TRUE(writer);
    std::uint8_t byte = 0;
    CompressedSample s{&byte, 1, 100, 100, 10, true};
    EXPECT_TRUE(writer->appendVideoSample(s));
    EXPECT_FALSE(writer->appendVideoSample(s));
    writer->cancel();
    EXPECT_FALSE(fs::exists(dir / "o.mov"));
    // Formats a Live Photo movie does not carry.
    format.codec = "mpeg4";
    EXPECT_FALSE(QuickTimeWriter::videoSampleEntry(format));
    format.codec = "h264";
    format.extradata = std::string("\x00\x00\x00\x01\x67", 5); // start codes, not a record
    EXPECT_FALSE(QuickTimeWriter::videoSampleEntry(format));
}

} // namespace
} // namespace lumo
