// The readers of a movie's Live Photo marks, on movies written by ffmpeg (an independent writer)
// and by our QuickTime writer, cross-checked with exiftool.
#include "media/movie/MovieMetadata.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "media/movie/QuickTimeWriter.h"

#include <gtest/gtest.h>

#include <fstream>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

class MovieMetadataReaders : public ::testing::Test {
protected:
    fs::path dir = test::makeTempDir("meta");

    // A small movie written by our writer with made-up samples (the readers never decode).
    fs::path written(const char* name, std::optional<std::string> id,
                     std::optional<std::int8_t> stillValue, MediaTime stillStart) {
        VideoSampleFormat format;
        format.codec = "h264";
        format.extradata = std::string("\x01\x64\x00\x1f\xff\xe0\x00", 7);
        format.width = 64;
        format.height = 48;
        QuickTimeVideoTrack track;
        track.sampleEntry = *QuickTimeWriter::videoSampleEntry(format);
        track.timeScale = 600;
        track.size = {64, 48};
        fs::path path = dir / name;
        auto writer = QuickTimeWriter::create(path, track);
        EXPECT_TRUE(writer);
        if (id) {
            writer->setContentIdentifier(*id);
        }
        if (stillValue) {
            writer->setStillImageTime(*stillValue, stillStart, {1, 30});
        }
        std::string payload(100, '\x42');
        for (int i = 0; i < 30; ++i) {
            CompressedSample s;
            s.data = reinterpret_cast<const std::uint8_t*>(payload.data());
            s.size = payload.size();
            s.decodeTime = i * 20;
            s.presentationTime = i * 20;
            s.duration = 20;
            s.sync = i % 10 == 0;
            EXPECT_TRUE(writer->appendVideoSample(s));
        }
        EXPECT_TRUE(writer->finish());
        return path;
    }
};

TEST_F(MovieMetadataReaders, ReadTheIdentifierThatFfmpegWrites) {
    fs::path movie =
        makeMovie(dir / "tagged.mov",
                  {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264",
                   "-movflags", "use_metadata_tags", "-metadata",
                   "com.apple.quicktime.content.identifier=0E5A2B1C-7D3F-4A6B-9C8D-1E2F3A4B5C6D",
                   "-metadata", "com.example.other=x"});
    EXPECT_EQ(MovieMetadata::contentIdentifier(movie),
              std::optional<std::string>("0E5A2B1C-7D3F-4A6B-9C8D-1E2F3A4B5C6D"));
    EXPECT_FALSE(MovieMetadata::stillImageTime(movie));
}

TEST_F(MovieMetadataReaders, FindNothingInPlainOrForeignFiles) {
    fs::path plain =
        makeMovie(dir / "plain.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                      "-c:v", "libx264"});
    EXPECT_FALSE(MovieMetadata::contentIdentifier(plain));
    EXPECT_FALSE(MovieMetadata::stillImageTime(plain));
    fs::path text = dir / "notes.mov";
    std::ofstream(text) << "not a movie at all";
    EXPECT_FALSE(MovieMetadata::contentIdentifier(text));
    EXPECT_FALSE(MovieMetadata::stillImageTime(text));
    EXPECT_FALSE(MovieMetadata::contentIdentifier(dir / "missing.mov"));
}

TEST_F(MovieMetadataReaders, AnEmptyIdentifierCountsAsAbsent) {
    fs::path movie = written("empty.mov", std::string(), std::nullopt, {});
    EXPECT_FALSE(MovieMetadata::contentIdentifier(movie));
}

TEST_F(MovieMetadataReaders, ReadACameraStyleMarkAsExiftoolDoes) {
    // Cameras write -1; the mark here sits at 0.25 s on the movie timeline.
    fs::path movie = written("camera.mov", std::string("ABC"), std::int8_t(-1), {1, 4});
    auto still = MovieMetadata::stillImageTime(movie);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->value, -1);
    EXPECT_DOUBLE_EQ(still->seconds(), 0.25);
    EXPECT_DOUBLE_EQ(still->durationSeconds(), 20.0 / 600);
    EXPECT_EQ(still->trackId, QuickTimeWriter::metadataTrackId);
    EXPECT_EQ(MovieMetadata::contentIdentifier(movie), std::optional<std::string>("ABC"));

    auto tags = exif(movie);
    EXPECT_EQ(tags.value("Track2:StillImageTime", 0), -1);
    EXPECT_EQ(tags.value("Keys:ContentIdentifier", ""), "ABC");
    auto info = probe(movie);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][1].value("codec_tag_string", ""), "mebx");
    EXPECT_EQ(info["streams"][1].value("start_time", ""), "0.250000");
    EXPECT_EQ(info["streams"][0].value("nb_frames", ""), "30");
    EXPECT_EQ(info["format"].value("duration", ""), "1.000000");
}

} // namespace
} // namespace lumo
