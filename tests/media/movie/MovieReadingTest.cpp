// The movie readers against ffprobe: what MovieAsset says of a movie's tracks, sizes and duration,
// and the compressed samples MovieSampleReader pulls, on movies made with the ffmpeg command line.
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "media/movie/MovieAsset.h"
#include "media/movie/MovieSampleReader.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

// Makes movies with ffmpeg and holds what MovieAsset and MovieSampleReader report against
// ffprobe's account of the same file. kindName() puts a MediaKind into ffprobe's codec_type words
// so that the two compare as strings. The last test covers the other side: text, a missing file,
// and audio without video.
const char* kindName(MediaKind kind) {
    switch (kind) {
    case MediaKind::video:
        return "video";
    case MediaKind::audio:
        return "audio";
    case MediaKind::subtitle:
        return "subtitle";
    case MediaKind::data:
        return "data";
    case MediaKind::other:
        return "other";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new kind is left out of the switch.
    return "other";
}

TEST(MovieAsset, TracksSizesAndDurationAgreeWithFfprobe) {
    auto dir = test::makeTempDir("movies");
    const std::vector<std::string> video = {"-f", "lavfi", "-i",
                                            "testsrc=size=320x240:rate=30:duration=2"};
    const std::vector<std::string> audio = {"-f", "lavfi", "-i", "sine=duration=2"};
    // Flattens the parts in the order given, which matters to ffmpeg: the inputs have to come
    // before the output options.
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    struct Case {
        const char* file;
        std::vector<std::string> args;
        // The size with the pixel aspect applied but before the track matrix: 320 pixels with an
        // aspect of 2 count as 640, while a turned track stays 320 by 240.
        SizeF natural;
        // The size after the track matrix, so a quarter turn swaps 320 by 240 into 240 by 320.
        SizeF display;
    } cases[] = {
        {"h264-aac.mp4",
         join({video, audio, {"-c:v", "libx264", "-c:a", "aac", "-shortest"}}),
         {320, 240},
         {320, 240}},
        {"hevc.mov", join({video, {"-c:v", "libx265", "-tag:v", "hvc1"}}), {320, 240}, {320, 240}},
        {"mpeg4.mov", join({video, {"-c:v", "mpeg4"}}), {320, 240}, {320, 240}},
        {"wide-pixels.mp4",
         join({video, {"-vf", "setsar=2", "-c:v", "libx264"}}),
         {640, 240},
         {640, 240}},
        // The track matrix survives a stream copy (an encode drops it).
        {"turned.mp4",
         {"-i", (dir / "h264-aac.mp4").string(), "-map", "0:v", "-c", "copy", "-metadata:s:v:0",
          "rotate=90"},
         {320, 240},
         {240, 320}},
    };
    // The order counts: turned.mp4 is copied from the h264-aac.mp4 that the first case leaves in
    // the directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto movie = makeMovie(dir / c.file, c.args);
        auto info = MovieAsset::load(movie);
        ASSERT_TRUE(info);
        auto probed = probe(movie);
        EXPECT_NEAR(info->duration.seconds(),
                    std::atof(probed["format"].value("duration", "0").c_str()), 1e-3);
        auto streams = probed["streams"];
        // Streams without side data have no such list, so its presence is tested before it is
        // indexed. Either direction of turn counts, hence the absolute value.
        bool quarterTurn = streams[0].contains("side_data_list") &&
                           std::abs(streams[0]["side_data_list"][0].value("rotation", 0)) == 90;
        // Checks the movie itself: the rotation must really be in the file for the turned case,
        // and in no other.
        EXPECT_EQ(quarterTurn, c.display.width != c.natural.width);
        // Fatal, because the loop below indexes our tracks by ffprobe's stream numbers.
        ASSERT_EQ(info->tracks.size(), streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            EXPECT_EQ(info->tracks[i].index, int(i));
            EXPECT_EQ(kindName(info->tracks[i].kind), streams[i].value("codec_type", ""));
            EXPECT_EQ(info->tracks[i].codec, streams[i].value("codec_name", ""));
            EXPECT_EQ(info->tracks[i].codecTag, streams[i].value("codec_tag_string", ""));
        }
        auto* track = info->firstTrack(MediaKind::video);
        ASSERT_TRUE(track);
        EXPECT_DOUBLE_EQ(track->naturalSize.width, c.natural.width);
        EXPECT_DOUBLE_EQ(track->naturalSize.height, c.natural.height);
        auto display = info->displaySize();
        ASSERT_TRUE(display);
        EXPECT_NEAR(display->width, c.display.width, 1e-6);
        EXPECT_NEAR(display->height, c.display.height, 1e-6);
    }
}

TEST(MovieSampleReader, PullsEveryVideoPacketInDecodeOrder) {
    auto dir = test::makeTempDir("samples");
    // B-frames, so that decode and presentation order differ.
    auto movie = makeMovie(dir / "b-frames.mov",
                           {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v",
                            "libx264", "-bf", "2", "-g", "12"});
    auto reader = MovieSampleReader::openFirstVideoTrack(movie);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->format().codec, "h264");
    EXPECT_EQ(reader->format().width, 160);
    EXPECT_EQ(reader->format().height, 120);
    EXPECT_FALSE(reader->format().extradata.empty());

    auto expected = packets(movie, "v:0");
    // Two seconds at 25 frames per second.
    ASSERT_EQ(expected.size(), 50u);
    std::vector<CompressedSample> read;
    CompressedSample sample;
    bool outOfOrder = false;
    while (reader->next(sample)) {
        if (!read.empty()) {
            EXPECT_GT(sample.decodeTime, read.back().decodeTime);
            // A single step back in presentation time is enough to show that the samples come in
            // decode order and were not sorted for display.
            outOfOrder |= sample.presentationTime < read.back().presentationTime;
        }
        // Later checks use only the size and sync flag of the kept samples, not the bytes their
        // data points to.
        read.push_back(sample);
    }
    // The loop stops at any false from next(), so the status has to confirm that the track was
    // read to its end.
    EXPECT_EQ(reader->status(), MovieSampleReader::Status::completed);
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        // ffprobe's sizes are kept as text, so ours is turned into text too.
        EXPECT_EQ(std::to_string(read[i].size), expected[i].size) << i;
        // ffprobe marks a key packet with K among its flags.
        EXPECT_EQ(read[i].sync, expected[i].flags.find('K') != std::string::npos) << i;
    }
    EXPECT_TRUE(outOfOrder);
}

TEST(MovieAsset, WhatIsNoMovieGivesNothing) {
    auto dir = test::makeTempDir("none");
    ASSERT_TRUE(Files::writeAtomically(dir / "notes.mov", "not a movie"));
    EXPECT_FALSE(MovieAsset::load(dir / "notes.mov"));
    EXPECT_FALSE(MovieAsset::load(dir / "missing.mov"));
    EXPECT_FALSE(MovieSampleReader::openFirstVideoTrack(dir / "notes.mov"));
    auto voice =
        makeMovie(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    // Sound alone still loads as a movie; what it lacks is a video track, and with it a display
    // size and anything for the sample reader to open.
    auto info = MovieAsset::load(voice);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->firstTrack(MediaKind::video));
    EXPECT_FALSE(info->displaySize());
    EXPECT_FALSE(MovieSampleReader::openFirstVideoTrack(voice));
}

} // namespace
} // namespace lumo
