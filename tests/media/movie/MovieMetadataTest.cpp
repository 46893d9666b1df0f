// The readers of a movie's Live Photo marks, on movies written by ffmpeg (an independent writer)
// and by our QuickTime writer, cross-checked with exiftool.
#include "media/movie/MovieMetadata.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "media/movie/QuickTimeBoxes.h"
#include "media/movie/QuickTimeWriter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

// A movie header made by hand around one timed metadata track whose samples may carry the
// still-image-time key: the time scales, sample table and edit list are what a crafted file says.
struct CraftedSample {
    // In units of the media time scale; written as an stts entry of its own.
    std::uint32_t duration;
    bool mark; // holds the still-image-time item (its value is the sample's index); else filler
};
// The fields go into the boxes unchecked, so they may contradict each other: chunkSizes says where
// the bytes really lie, runs what the table claims. The one precondition is that chunkSizes must
// not add up to more than samples holds, since craft() indexes samples by it.
struct CraftedMovie {
    std::uint32_t movieScale = 600, mediaScale = 600;
    std::vector<CraftedSample> samples;
    std::vector<std::uint32_t> chunkSizes;                     // samples in each chunk, as laid out
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs; // sample-to-chunk: first, per chunk
    std::optional<std::pair<std::uint64_t, std::int64_t>> edit; // duration, media time
};

// Writes ftyp, mdat and moov in that order. The media comes first so that the chunk offsets and
// sample sizes are known by the time the sample table is built. Each begin() is paired with an
// end() and inner boxes are closed before outer ones.
fs::path craft(const fs::path& path, const CraftedMovie& c) {
    using QuickTime::fourcc;
    QuickTime::BoxBuilder b;
    auto box = b.begin(fourcc("ftyp"));
    b.bytes("qt  ");
    b.u32(0);
    b.bytes("qt  ");
    b.end(box);
    box = b.begin(fourcc("mdat"));
    std::vector<std::uint32_t> offsets, sizes;
    std::size_t next = 0;
    for (std::uint32_t n : c.chunkSizes) {
        b.bytes(std::string(16, '\xAA')); // what a walk that misplaces a chunk would read
        // The builder holds the file from its first byte, so its size here, after the filler, is
        // the chunk's absolute file offset, as stco wants it.
        offsets.push_back(std::uint32_t(b.size()));
        for (std::uint32_t i = 0; i < n; ++i, ++next) {
            if (c.samples[next].mark) {
                // One metadata item of 9 bytes: a 4-byte size that counts itself, the 4-byte key
                // index 1, and a 1-byte value.
                b.u32(9);
                b.u32(1);
                // The value is the sample's index, so a test can tell which sample was found: a
                // mark on the fifth sample reads as 4.
                b.u8(std::uint8_t(next));
                sizes.push_back(9);
            } else {
                b.bytes(std::string(4, '\xAA'));
                sizes.push_back(4);
            }
        }
    }
    b.end(box);
    auto moov = b.begin(fourcc("moov"));
    box = b.begin(fourcc("mvhd"));
    b.versionFlags(0, 0);
    b.u32(0);
    b.u32(0);
    b.u32(c.movieScale);
    // The duration stays zero along with the remaining fields; 16 bytes before plus these 84 make
    // the 100-byte body of a version 0 header.
    b.zeros(84);
    b.end(box);
    auto trak = b.begin(fourcc("trak"));
    box = b.begin(fourcc("tkhd"));
    b.versionFlags(0, 0);
    b.u32(0);
    b.u32(0);
    b.u32(7);
    b.zeros(72);
    b.end(box);
    if (c.edit) {
        auto edts = b.begin(fourcc("edts"));
        box = b.begin(fourcc("elst"));
        // Version 1 has 64-bit fields; an edit duration of 1 << 40 would not fit the 32 bits of
        // version 0.
        b.versionFlags(1, 0);
        b.u32(1);
        b.u64(c.edit->first);
        b.u64(std::uint64_t(c.edit->second));
        // The playback rate 1.0 in 16.16 fixed point.
        b.u32(0x10000);
        b.end(box);
        b.end(edts);
    }
    auto mdia = b.begin(fourcc("mdia"));
    box = b.begin(fourcc("mdhd"));
    b.versionFlags(0, 0);
    b.u32(0);
    b.u32(0);
    b.u32(c.mediaScale);
    b.zeros(8);
    b.end(box);
    box = b.begin(fourcc("hdlr"));
    b.versionFlags(0, 0);
    b.u32(0);
    b.u32(fourcc("meta"));
    b.zeros(13);
    b.end(box);
    auto minf = b.begin(fourcc("minf"));
    auto stbl = b.begin(fourcc("stbl"));
    box = b.begin(fourcc("stsd"));
    b.versionFlags(0, 0);
    b.u32(1);
    auto mebx = b.begin(fourcc("mebx"));
    b.zeros(6);
    b.u16(1);
    auto keys = b.begin(fourcc("keys"));
    // The box type of a key entry is its index, so this 1 must match the key index written in the
    // marked samples.
    auto key = b.begin(1);
    auto keyd = b.begin(fourcc("keyd"));
    b.u32(fourcc("mdta"));
    b.bytes(MovieMetadata::stillImageTimeKey);
    b.end(keyd);
    auto dtyp = b.begin(fourcc("dtyp"));
    b.u32(0);
    b.u32(75); // unsigned 8-bit
    b.end(dtyp);
    b.end(key);
    b.end(keys);
    b.end(mebx);
    b.end(box);
    box = b.begin(fourcc("stts"));
    b.versionFlags(0, 0);
    // One entry per sample with a count of 1, even where neighbours last equally long, so the
    // entry count is the sample count.
    b.u32(std::uint32_t(c.samples.size()));
    for (auto& s : c.samples) {
        b.u32(1);
        b.u32(s.duration);
    }
    b.end(box);
    box = b.begin(fourcc("stsz"));
    b.versionFlags(0, 0);
    // A common sample size of zero means that a size for each sample follows, needed here as marks
    // take 9 bytes and fillers 4.
    b.u32(0);
    b.u32(std::uint32_t(sizes.size()));
    for (auto size : sizes) {
        b.u32(size);
    }
    b.end(box);
    box = b.begin(fourcc("stco"));
    b.versionFlags(0, 0);
    b.u32(std::uint32_t(offsets.size()));
    for (auto offset : offsets) {
        b.u32(offset);
    }
    b.end(box);
    box = b.begin(fourcc("stsc"));
    b.versionFlags(0, 0);
    b.u32(std::uint32_t(c.runs.size()));
    // A run holds from its first chunk, counted from 1, until the next run begins: {1, 2}, {3, 1}
    // gives chunks 1 and 2 two samples each and chunk 3 one. The last number written is the sample
    // description, the single mebx entry.
    for (auto [first, perChunk] : c.runs) {
        b.u32(first);
        b.u32(perChunk);
        b.u32(1);
    }
    b.end(box);
    b.end(stbl);
    b.end(minf);
    b.end(mdia);
    b.end(trak);
    b.end(moov);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << b.data();
    return path;
}

class MovieMetadataReaders : public ::testing::Test {
protected:
    fs::path dir = test::makeTempDir("meta");

    // A small movie written by our writer with made-up samples (the readers never decode).
    fs::path written(const char* name, std::optional<std::string> id,
                     std::optional<std::int8_t> stillValue, MediaTime stillStart) {
        VideoSampleFormat format;
        format.codec = "h264";
        // The explicit length keeps the zero bytes; a plain literal would end at the third byte.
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
        // An absent id skips the call, while an empty string is still handed to the writer; the
        // two make different cases for the reader.
        if (id) {
            writer->setContentIdentifier(*id);
        }
        if (stillValue) {
            // The mark lasts 1/30 s, the length of one video sample: 20 ticks of 600.
            writer->setStillImageTime(*stillValue, stillStart, {1, 30});
        }
        std::string payload(100, '\x42');
        // Thirty samples of 20 ticks at 600 per second make exactly one second, with sync samples
        // at 0, 10 and 20.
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
    // The name ends in .mov but the content is text, so the extension alone must not be enough.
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

TEST_F(MovieMetadataReaders, AnIdentifierThatIsNotTextCountsAsAbsent) {
    // Not valid UTF-8: C3 opens a two-byte sequence that 28 cannot continue, and FF never occurs
    // at all.
    fs::path movie = written("bytes.mov", std::string("\xC3\x28\xFF-not-text"), std::nullopt, {});
    EXPECT_FALSE(MovieMetadata::contentIdentifier(movie));
}

TEST_F(MovieMetadataReaders, CraftedTimesAreReadExactlyOrNotAtAll) {
    constexpr std::uint32_t big = 0xFFFFFFFF, scale = 0x7FFFFFFF;
    // Two fillers of the longest duration, then the mark: far along a fine time scale.
    const std::vector<CraftedSample> late = {{big, false}, {big, false}, {big, true}};
    const std::int64_t lateTime = 2 * std::int64_t(big);
    // An empty time means the reader must return nothing; value is then ignored. Otherwise value
    // is the index of the marked sample.
    struct Case {
        const char* name;
        CraftedMovie movie;
        std::optional<std::int64_t> time, duration;
        std::int64_t value;
    };
    // In the first case the start, 8589934590, times the scale 2147483647 passes the signed 64-bit
    // range, yet dividing by the equal media scale gives the start back. With a media scale of 1
    // that product is itself the answer and cannot be held. A movie scale of 0x80000000 does not
    // fit a signed 32-bit timeScale. In the chunk cases four samples of 10 precede the mark, so it
    // starts at 40; the late run for chunk 2 must not change that.
    const Case cases[] = {
        {"products beyond 64 bits, results within",
         {scale, scale, late, {3}, {{1, 3}}, {}},
         lateTime,
         big,
         2},
        {"an edit list whose products pass 64 bits",
         {scale, scale, late, {3}, {{1, 3}}, std::pair<std::uint64_t, std::int64_t>{1ull << 40, 0}},
         lateTime,
         big,
         2},
        {"a time that does not fit", {scale, 1, late, {3}, {{1, 3}}, {}}, {}, {}, 0},
        {"a movie time scale past 31 bits",
         {0x80000000u, 1, {{1, true}}, {1}, {{1, 1}}, {}},
         {},
         {},
         0},
        {"runs of chunks",
         {600,
          600,
          {{10, false}, {10, false}, {10, false}, {10, false}, {10, true}},
          {2, 2, 1},
          {{1, 2}, {3, 1}},
          {}},
         40,
         10,
         4},
        {"runs out of order end the table",
         {600,
          600,
          {{10, false}, {10, false}, {10, false}, {10, false}, {10, true}},
          {2, 2, 1},
          {{1, 2}, {3, 1}, {2, 5}},
          {}},
         40,
         10,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto still = MovieMetadata::stillImageTime(craft(dir / "crafted.mov", c.movie));
        if (!c.time) {
            EXPECT_FALSE(still);
            continue;
        }
        // Records the failure and moves on, so the remaining cases still run; a fatal assertion
        // would end the test here.
        if (!still) {
            ADD_FAILURE() << "no still-image time";
            continue;
        }
        EXPECT_EQ(still->time, *c.time);
        EXPECT_EQ(still->duration, *c.duration);
        EXPECT_EQ(still->value, c.value);
        // Times come back in movie time scale units, not those of the track.
        EXPECT_EQ(still->timeScale, std::int32_t(c.movie.movieScale));
    }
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
    // The metadata track follows the video track, hence Track2. The fallback 0 differs from -1, so
    // a missing tag fails the check.
    EXPECT_EQ(tags.value("Track2:StillImageTime", 0), -1);
    EXPECT_EQ(tags.value("Keys:ContentIdentifier", ""), "ABC");
    auto info = probe(movie);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][1].value("codec_tag_string", ""), "mebx");
    // The mark's start of 1/4 s must show as the track's own start, not only in our reader.
    EXPECT_EQ(info["streams"][1].value("start_time", ""), "0.250000");
    EXPECT_EQ(info["streams"][0].value("nb_frames", ""), "30");
    EXPECT_EQ(info["format"].value("duration", ""), "1.000000");
}

} // namespace
} // namespace lumo
