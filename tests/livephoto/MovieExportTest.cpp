// Container conversion of clips added as they are: pass-through, transcode fallback, and the
// failure texts.
#include "livephoto/MovieExport.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "media/movie/MovieMetadata.h"
#include "media/movie/MovieSampleReader.h"
#include "media/movie/QuickTimeBoxes.h"
#include "media/movie/QuickTimeWriter.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

// Hands clips made on the spot to LivePhotoExport::ensureMov and compares the movie that comes
// back with the clip: container, codecs, packets, timing, orientation and Live Photo metadata. The
// call is asynchronous, so the ensureMov helper runs the main loop until the completion has fired
// and returns what it saw as a Converted. On failure that record has no movie, which is why tests
// that expect one assert c.movie before they dereference it. The Live Photo cases prepare their
// source with addMetadata or writeLiveMovie first, so that the clip already carries an identifier
// and a still-image time to keep.
struct Converted {
    bool called = false;
    // True if the completion ran before ensureMov had returned to its caller. Where a test looks
    // at it, false is expected, for the pass-through and the failures as well.
    bool synchronous = false;
    bool onMainThread = false;
    std::optional<fs::path> movie;
    // The name the completion passes on, separate from the path: for the file vp9.mp4 given as
    // "Original vp9.mp4", the path ends in vp9.mov and this is "Original vp9.mov". It is filled in
    // on failure too.
    std::string name;
    // Set only when there is no movie, so an empty value after a completed call means success.
    std::optional<std::string> failure;
};

// Turns the asynchronous call into a blocking one. The completion shares ownership of its state,
// so if it arrives after the wait below has given up, it still writes to live memory and not to a
// stack frame that is gone.
Converted ensureMov(const fs::path& video, const std::string& name) {
    auto c = std::make_shared<Converted>();
    // Stays false while ensureMov is running and becomes true right after the call, so a
    // completion that still reads false ran inside the call.
    auto returned = std::make_shared<bool>(false);
    LivePhotoExport::ensureMov(video, name, [c, returned](Result<fs::path> movie, std::string n) {
        EXPECT_FALSE(c->called) << "completion called twice";
        c->called = true;
        c->synchronous = !*returned;
        c->onMainThread = MainQueue::isMainThread();
        c->movie = movie.optional();
        c->name = std::move(n);
        if (!movie) {
            c->failure = movie.error();
        }
    });
    *returned = true;
    // The time limit keeps a lost completion from hanging the run. After a timeout movie is still
    // empty, so a test that asserts c.movie stops there.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return c->called; }, std::chrono::seconds(60)));
    return *c;
}

// Lists the streams in file order as type:codec, such as "video:h264". A stream without a codec
// name ends in a bare colon, which is how the still-image-time track shows up as "data:".
std::vector<std::string> codecs(const fs::path& movie) {
    std::vector<std::string> out;
    auto info = probe(movie);
    for (auto& s : info["streams"]) {
        out.push_back(s.value("codec_type", "") + ":" + s.value("codec_name", ""));
    }
    return out;
}

class EnsureMov : public ::testing::Test {
protected:
    fs::path dir = test::makeTempDir("mov");
};

TEST_F(EnsureMov, PassesQuickTimeFilesOnAtOnceWithoutOpeningThem) {
    fs::path clip = dir / "clip.MOV";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the conversion. It is no movie at all: success shows that the name alone decides, and the
    // upper-case extension that its case does not matter.
    std::ofstream(clip) << "never read";
    auto c = ensureMov(clip, "clip.MOV");
    EXPECT_FALSE(c.synchronous);
    EXPECT_TRUE(c.onMainThread);
    EXPECT_EQ(c.movie, std::optional<fs::path>(clip));
    EXPECT_EQ(c.name, "clip.MOV");
    EXPECT_FALSE(c.failure);
}

TEST_F(EnsureMov, ChangesTheContainerWithoutReencoding) {
    // The mp4 muxer writes free-form keys such as the content identifier only with
    // use_metadata_tags. The B-frames make presentation and decode times differ, which gives the
    // packet comparison below something to catch.
    fs::path upright =
        makeMovie(dir / "upright.mp4",
                  {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=1", "-f", "lavfi",
                   "-i", "sine=duration=1", "-c:v", "libx264", "-bf", "2", "-c:a", "aac",
                   "-movflags", "use_metadata_tags", "-metadata",
                   "com.apple.quicktime.content.identifier=7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"});
    // Puts a rotation on the track without touching the samples. The flag is repeated because this
    // pass writes a new file, which would otherwise lose the identifier.
    fs::path clip =
        makeMovie(dir / "clip.mp4", {"-i", upright.string(), "-map", "0", "-c", "copy", "-movflags",
                                     "use_metadata_tags", "-metadata:s:v:0", "rotate=90"});
    auto c = ensureMov(clip, "clip.mp4");
    EXPECT_FALSE(c.synchronous);
    EXPECT_TRUE(c.onMainThread);
    ASSERT_TRUE(c.movie) << c.failure.value_or("");
    // The result lands beside the clip under the same stem.
    EXPECT_EQ(*c.movie, dir / "clip.mov");
    EXPECT_EQ(c.name, "clip.mov");
    EXPECT_FALSE(c.failure);
    // Brands are four characters long, so QuickTime's is padded with two spaces.
    EXPECT_EQ(probe(*c.movie)["format"]["tags"].value("major_brand", ""), "qt  ");
    EXPECT_EQ(codecs(*c.movie), (std::vector<std::string>{"video:h264", "audio:aac"}));
    // Packets are compared with their times, sizes and flags, so neither a re-encode nor a shift
    // in timing would get through.
    EXPECT_EQ(packets(*c.movie, "v:0"), packets(clip, "v:0"));
    EXPECT_EQ(packets(*c.movie, "a:0"), packets(clip, "a:0"));
    // The orientation stays with the track.
    auto video = probe(*c.movie)["streams"][0];
    ASSERT_TRUE(video.contains("side_data_list"));
    EXPECT_EQ(video["side_data_list"][0].value("rotation", 0), 90);
    // The clip's own identifier survives, so a still that reuses it still pairs.
    EXPECT_EQ(MovieMetadata::contentIdentifier(*c.movie),
              std::optional<std::string>("7A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"));
}

// The MD5 of every packet of the movie's stream ("v:0", "a:0") as ffmpeg copies them, or with
// decoded, of every decoded frame, in order.
std::vector<std::string> hashes(const fs::path& movie, const std::string& stream, bool decoded) {
    // The stream is picked by type and index, so "v:0" becomes the map argument "0:v:0", the first
    // video stream of the first input.
    std::vector<std::string> args = {"ffmpeg",       "-v",   "error",      "-i",
                                     movie.string(), "-map", "0:" + stream};
    // Without the copy option ffmpeg decodes the stream, and the hashes then cover pictures or
    // sound in place of compressed data.
    if (!decoded)
        args.insert(args.end(), {"-c", "copy"});
    args.insert(args.end(), {"-f", "framemd5", "-"});
    auto r = test::runCommand(args);
    // Fatal assertions need a void function, so a failed run is recorded here and whatever hashes
    // were printed still go back to the caller.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    // Header lines start with '#'. The others are comma-separated with the hash last, and only
    // that is kept: the times before it may be in different units in two containers that hold the
    // same data.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

TEST_F(EnsureMov, CopiesThePicturesOfClipsWithoutDecodeTimesOrWithSoundQuickTimeCannotCarry) {
    // Matroska stores presentation times only, and with B-frames the first packets come without
    // decode times; QuickTime players take neither Opus nor FLAC.
    struct Source {
        const char* file;
        // The name of ffmpeg's encoder, which need not be the codec's name: libopus writes Opus.
        const char* sound;
        // False where the sound has to be converted to AAC. Its packets then cannot match the
        // source's, and the comparison of sound hashes is skipped.
        bool soundCopied;
    } sources[] = {
        {"bframes.mkv", "aac", true},
        {"bframes-opus.mkv", "libopus", false},
        {"opus.mp4", "libopus", false},
        {"flac.mkv", "flac", false},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.file);
        fs::path clip =
            makeClip(dir / s.file, {"testsrc2=size=320x240:rate=30:duration=2", "sine=duration=2"},
                     {"-c:v", "libx264", "-bf", "3", "-c:a", s.sound});
        auto c = ensureMov(clip, s.file);
        ASSERT_TRUE(c.movie) << c.failure.value_or("");
        EXPECT_EQ(codecs(*c.movie), (std::vector<std::string>{"video:h264", "audio:aac"}));
        // The pictures are the source's own samples, shown in the same order.
        EXPECT_EQ(hashes(*c.movie, "v:0", false), hashes(clip, "v:0", false));
        // Packets come in decode order, so equal packets do not prove that the derived times are
        // right. Decoded frames come out in display order, and a wrong presentation order would
        // swap hashes here.
        EXPECT_EQ(hashes(*c.movie, "v:0", true), hashes(clip, "v:0", true));
        if (s.soundCopied) {
            EXPECT_EQ(hashes(*c.movie, "a:0", false), hashes(clip, "a:0", false));
        }
        expectDecodesCleanly(*c.movie);
        auto format = probe(*c.movie)["format"];
        // Sound is stored in whole frames, so the length is not exact: an AAC frame of 1024
        // samples at 44100 Hz lasts about 23 ms, and the tolerance leaves room for a few.
        EXPECT_NEAR(std::stod(format.value("duration", "0")), 2.0, 0.1);
    }
}

TEST_F(EnsureMov, TranscodesWhenTheContainerChangeFails) {
    // QuickTime movies cannot hold VP9.
    struct Source {
        const char* file;
        // The row passes -an, which drops the sine input, so its expected list holds a video
        // stream and no sound.
        std::vector<std::string> codecArgs;
        std::vector<std::string> expected;
    } sources[] = {
        {"vp9.mp4", {"-c:v", "libvpx-vp9", "-b:v", "300k", "-an"}, {"video:h264"}},
    };
    for (auto& s : sources) {
        fs::path clip =
            makeClip(dir / s.file, {"testsrc=size=320x240:rate=30:duration=1", "sine=duration=1"},
                     s.codecArgs);
        // The name differs from the file's on purpose of the two checks below: the path must
        // follow the clip's file name, the returned name the one given here.
        auto c = ensureMov(clip, std::string("Original ") + s.file);
        ASSERT_TRUE(c.movie) << s.file << ": " << c.failure.value_or("");
        EXPECT_TRUE(c.onMainThread);
        EXPECT_EQ(c.movie->filename(), fs::path(s.file).replace_extension(".mov"));
        EXPECT_EQ(c.name, fs::path(std::string("Original ") + s.file).replace_extension(".mov"));
        EXPECT_EQ(codecs(*c.movie), s.expected) << s.file;
        auto video = probe(*c.movie)["streams"][0];
        EXPECT_EQ(video.value("width", 0), 320);
        // ffprobe reports the frame count as a string. One second at 30 fps gives 30, so the
        // transcode neither drops nor repeats a picture.
        EXPECT_EQ(video.value("nb_frames", ""), "30") << s.file;
    }
}

TEST_F(EnsureMov, AClipWithoutVideoFailsAtOnce) {
    fs::path clip =
        makeMovie(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    auto c = ensureMov(clip, "voice.m4a");
    EXPECT_FALSE(c.synchronous);
    EXPECT_TRUE(c.onMainThread);
    EXPECT_FALSE(c.movie);
    // The name comes back unchanged here, while odd.mp4 below comes back as odd.mov although it
    // fails too.
    EXPECT_EQ(c.name, "voice.m4a");
    EXPECT_EQ(c.failure, std::optional<std::string>("录到的片段里没有视频轨道"));
}

TEST_F(EnsureMov, NamesBothPresetsWhenNeitherCanExport) {
    fs::path good =
        makeMovie(dir / "good.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                     "-c:v", "libx264"});
    // The same movie with a video format nobody knows.
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The search starts at the sample description box because "avc1" can also stand among the
    // brands at the start of the file. If "stsd" is missing, the inner search gives npos, the
    // outer one then finds nothing, and the assertion below stops the test.
    auto at = bytes.find("avc1", bytes.find("stsd"));
    ASSERT_NE(at, std::string::npos);
    // The replacement is as long as the original, so box sizes and sample offsets stay valid and
    // the format code is the one thing that changes.
    bytes.replace(at, 4, "zzzz");
    fs::path odd = dir / "odd.mp4";
    std::ofstream(odd, std::ios::binary) << bytes;

    auto c = ensureMov(odd, "odd.mp4");
    EXPECT_FALSE(c.synchronous);
    EXPECT_TRUE(c.onMainThread);
    EXPECT_FALSE(c.movie);
    EXPECT_EQ(c.name, "odd.mov");
    // Both attempts are named in the order they were made, pass-through first, joined into one
    // text.
    EXPECT_EQ(c.failure,
              std::optional<std::string>("直通失败：系统不支持 ExportPresetPassthrough 导出；"
                                         "转码失败：系统不支持 ExportPresetHighestQuality 导出"));
    // A failed conversion leaves no partial output beside the clip.
    EXPECT_FALSE(fs::exists(dir / "odd.mov"));
}

} // namespace
TEST_F(EnsureMov, HevcIsTaggedHvc1) {
    fs::path clip = makeMovie(
        dir / "hevc.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1", "-c:v",
                           "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"});
    // Checks the premise: if the source already carried hvc1, the tag check below would pass
    // without any retagging.
    ASSERT_EQ(probe(clip)["streams"][0].value("codec_tag_string", ""), "hev1");
    auto c = ensureMov(clip, "hevc.mp4");
    ASSERT_TRUE(c.movie) << c.failure.value_or("");
    auto video = probe(*c.movie)["streams"][0];
    EXPECT_EQ(video.value("codec_name", ""), "hevc");
    EXPECT_EQ(video.value("codec_tag_string", ""), "hvc1");
    EXPECT_EQ(packets(*c.movie, "v:0").size(), 30u);
    expectDecodesCleanly(*c.movie);
}

TEST_F(EnsureMov, AConversionStartsAtZero) {
    // Sources whose clock starts where the recorder's was (here 1.4 s in): a transport stream the
    // container change takes, and a Matroska file that is transcoded.
    struct Source {
        const char* file;
        std::vector<std::string> codecArgs;
    } sources[] = {
        {"clip.ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"clip.mkv", {"-c:v", "libvpx-vp9", "-b:v", "300k", "-c:a", "libopus"}},
    };
    for (auto& s : sources) {
        SCOPED_TRACE(s.file);
        std::vector<std::string> codecArgs = s.codecArgs;
        // Works on a copy of the row's arguments and shifts all time stamps of the output by 1.4
        // s.
        codecArgs.insert(codecArgs.end(), {"-output_ts_offset", "1.4"});
        fs::path clip =
            makeClip(dir / s.file, {"testsrc2=size=320x240:rate=30:duration=3", "sine=duration=3"},
                     codecArgs);
        // Makes sure the offset reached the file; with a source that starts at zero the checks
        // below would prove nothing.
        ASSERT_GT(std::stod(probe(clip)["format"].value("start_time", "0")), 1.3);
        auto c = ensureMov(clip, s.file);
        ASSERT_TRUE(c.movie) << c.failure.value_or("");
        auto info = probe(*c.movie);
        // The fallback of -1 makes a missing start time fail, where 0 would pass unnoticed.
        EXPECT_NEAR(std::stod(info["format"].value("start_time", "-1")), 0, 0.05);
        EXPECT_NEAR(std::stod(info["format"].value("duration", "0")), 3.0, 0.1);
        // The movie's start is that of its earliest stream, so each stream is checked as well;
        // otherwise late sound beside punctual pictures would go unseen.
        for (auto& st : info["streams"]) {
            EXPECT_NEAR(std::stod(st.value("start_time", "-1")), 0, 0.05)
                << st.value("codec_type", "");
        }
        // Three seconds at 30 fps: moving the start to zero must not cost any pictures.
        EXPECT_EQ(packets(*c.movie, "v:0").size(), 90u);
        expectDecodesCleanly(*c.movie);
    }
}

TEST_F(EnsureMov, ATruncatedClipKeepsItsCompleteSamplesOnly) {
    auto all = makeFastStartClip(dir / "whole.mp4");
    ASSERT_EQ(all.size(), 30u);
    // Cuts off half the size of the last packet, so that sample is incomplete and 29 of the 30
    // remain whole.
    fs::path cut =
        truncatedCopy(dir / "whole.mp4", dir / "cut.mp4", std::stoul(all.back().size) / 2);
    auto c = ensureMov(cut, "cut.mp4");
    ASSERT_TRUE(c.movie) << c.failure.value_or("");
    expectLeadingPackets(*c.movie, all, 29);
}

TEST_F(EnsureMov, AnMp4LivePhotoMovieKeepsItsStillImageTime) {
    // A Live Photo movie stored under an .mp4 name.
    fs::path plain = makeMovie(dir / "plain.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    std::optional<fs::path> live;
    bool done = false;
    LivePhotoMovie::addMetadata(plain, "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901",
                                [&](Result<fs::path> out) {
                                    live = out.optional();
                                    done = true;
                                });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }, std::chrono::seconds(30)));
    ASSERT_TRUE(live);
    fs::path clip = dir / "live.mp4";
    // addMetadata writes a .mov file, which ensureMov would pass straight on. The copy under an
    // .mp4 name is what makes it convert.
    fs::copy_file(*live, clip);
    auto before = MovieMetadata::stillImageTime(clip);
    ASSERT_TRUE(before);

    auto c = ensureMov(clip, "live.mp4");
    ASSERT_TRUE(c.movie) << c.failure.value_or("");
    auto after = MovieMetadata::stillImageTime(*c.movie);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value, before->value);
    // Compared in seconds, since the two tracks may count in different time scales.
    EXPECT_NEAR(after->seconds(), before->seconds(), 0.001);
    EXPECT_EQ(MovieMetadata::contentIdentifier(*c.movie),
              std::optional<std::string>("2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901"));
    EXPECT_EQ(packets(*c.movie, "v:0"), packets(clip, "v:0"));
    auto tags = exif(*c.movie);
    bool still = false;
    // The group name in front of the colon is left open, because it depends on where exiftool
    // finds the tag.
    for (auto& [key, value] : tags.items()) {
        still |= key.find(":StillImageTime") != std::string::npos;
    }
    EXPECT_TRUE(still) << tags.dump(1);
}

// Writes a Live Photo movie from plain's first video track and its first sound track, whose
// sample entry soundEntry gives, with a still-image time at 1 s and identifier.
void writeLiveMovie(const fs::path& plain, const fs::path& out, const std::string& soundEntry,
                    const std::string& identifier) {
    // Each track gets a reader of its own, so reading all pictures does not move the position in
    // the sound.
    auto pictures = MovieSampleReader::openFirstVideoTrack(plain);
    auto sound = MovieSampleReader::openFirstAudioTrack(plain);
    ASSERT_TRUE(pictures && sound);
    auto entry = QuickTimeWriter::videoSampleEntry(pictures->format());
    ASSERT_TRUE(entry);
    QuickTimeVideoTrack track;
    track.sampleEntry = *entry;
    // Keeps the source's time scale, so the sample times can be written as they were read.
    track.timeScale = pictures->format().timeScale;
    track.size = {double(pictures->format().width), double(pictures->format().height)};
    auto writer = QuickTimeWriter::create(out, track);
    ASSERT_TRUE(writer);
    writer->setContentIdentifier(identifier);
    writer->setStillImageTime(0, MediaTime{1, 1}, MediaTime{1, 30});
    // The sound entry comes from the caller and not from audioSampleEntry, so a test can also
    // write sound for which that function gives no entry.
    ASSERT_TRUE(writer->setAudioTrack({soundEntry, sound->audioFormat().timeScale}));
    CompressedSample sample;
    while (pictures->next(sample)) {
        ASSERT_TRUE(writer->appendVideoSample(sample));
    }
    while (sound->next(sample)) {
        ASSERT_TRUE(writer->appendAudioSample(sample));
    }
    // A fatal assertion leaves only this function, so callers must check HasFatalFailure() before
    // they use the file.
    ASSERT_TRUE(writer->finish());
}

TEST_F(EnsureMov, AnMp4LivePhotoMovieKeepsItsSound) {
    fs::path plain = makeMovie(
        dir / "plain.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-f",
                            "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2",
                            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"});
    auto aac = MovieSampleReader::openFirstAudioTrack(plain);
    ASSERT_TRUE(aac);
    auto aacEntry = QuickTimeWriter::audioSampleEntry(aac->audioFormat());
    ASSERT_TRUE(aacEntry);
    fs::path clip = dir / "live.mp4";
    writeLiveMovie(plain, clip, *aacEntry, "3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B");
    ASSERT_FALSE(HasFatalFailure());
    auto before = MovieMetadata::stillImageTime(clip);
    ASSERT_TRUE(before);
    // Makes sure the sound went into the clip unchanged, so that a later difference can be blamed
    // on the conversion.
    ASSERT_EQ(packets(clip, "a:0"), packets(plain, "a:0"));

    auto c = ensureMov(clip, "live.mp4");
    ASSERT_TRUE(c.movie) << c.failure.value_or("");
    EXPECT_EQ(*c.movie, dir / "live.mov");
    auto source = probe(plain)["streams"][1];
    auto streams = probe(*c.movie)["streams"];
    // Found by type and not by index, because the movie also holds a still-image-time track.
    auto sound = std::find_if(streams.begin(), streams.end(),
                              [](auto& s) { return s.value("codec_type", "") == "audio"; });
    ASSERT_NE(sound, streams.end()) << streams.dump(1);
    EXPECT_EQ(sound->value("codec_name", ""), "aac");
    EXPECT_EQ(sound->value("channels", 0), 2);
    EXPECT_EQ(sound->value("sample_rate", ""), "44100");
    EXPECT_NEAR(std::stod(sound->value("duration", "0")), std::stod(source.value("duration", "0")),
                0.05);
    EXPECT_EQ(packets(*c.movie, "a:0"), packets(plain, "a:0"));
    EXPECT_EQ(packets(*c.movie, "v:0"), packets(clip, "v:0"));

    // Both readers decode the whole sound track.
    auto ff = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", c.movie->string(),
                                "-map", "0:a:0", "-f", "null", "-"});
    EXPECT_EQ(ff.exitCode, 0);
    // At this log level ffmpeg prints errors alone, and it can exit with 0 after a decoding error,
    // so the output has to be empty too.
    EXPECT_EQ(ff.err, "");
    // No shell is involved, so each element and each "!" is an argument of its own. With
    // sync=false the pipeline runs as fast as it can decode and not in real time.
    auto gst = test::runCommand({"gst-launch-1.0", "-q", "filesrc", "location=" + c.movie->string(),
                                 "!", "qtdemux", "name=d", "d.audio_0", "!", "queue", "!",
                                 "decodebin", "!", "audioconvert", "!", "fakesink", "sync=false"});
    EXPECT_EQ(gst.exitCode, 0) << gst.out << gst.err;
    expectDecodesCleanly(*c.movie);

    auto after = MovieMetadata::stillImageTime(*c.movie);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value, before->value);
    EXPECT_NEAR(after->seconds(), before->seconds(), 0.001);
    EXPECT_EQ(MovieMetadata::contentIdentifier(*c.movie),
              std::optional<std::string>("3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B"));
}

TEST_F(EnsureMov, SoundTheLivePhotoWriterCannotCarryIsLeftOutAndLogged) {
    fs::path plain = makeMovie(dir / "plain.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2",
                                "-f", "lavfi", "-i", "sine=duration=2:sample_rate=44100", "-c:v",
                                "libx264", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"});
    auto mp3 = MovieSampleReader::openFirstAudioTrack(plain);
    ASSERT_TRUE(mp3);
    // The premise of the test: the writer has no sample entry for this sound, so the conversion
    // cannot carry it.
    EXPECT_FALSE(QuickTimeWriter::audioSampleEntry(mp3->audioFormat()));
    // A QuickTime sound description for MPEG audio layer 3, which needs no configuration.
    QuickTime::BoxBuilder b;
    auto entry = b.begin(QuickTime::fourcc(".mp3"));
    b.zeros(6);
    b.u16(1); // data reference index
    b.zeros(8);
    b.u16(1);  // channels
    b.u16(16); // sample size
    b.zeros(4);
    // The sample rate is a 16.16 fixed-point number. 44100 << 16 is 2890137600, more than a signed
    // 32-bit int holds, hence the unsigned literal.
    b.u32(44100u << 16);
    b.end(entry);
    fs::path clip = dir / "live.mp4";
    writeLiveMovie(plain, clip, b.data(), "4D5E6F70-8192-43A4-B5C6-D7E8F90A1B2C");
    ASSERT_FALSE(HasFatalFailure());
    // Shows that the source does have sound, and that its still-image-time track is listed without
    // a codec name.
    ASSERT_EQ(codecs(clip), (std::vector<std::string>{"video:h264", "audio:mp3", "data:"}));

    std::vector<std::string> lines;
    std::mutex linesLock;
    // The lock lets log lines arrive from other threads while the conversion runs.
    int token = Log::addObserver([&](Log::Level, const std::string& line) {
        std::lock_guard lock(linesLock);
        lines.push_back(line);
    });
    auto c = ensureMov(clip, "live.mp4");
    // Has to come before the assertion below, which may leave the test: the observer refers to
    // lines and linesLock, and both end with it.
    Log::removeObserver(token);
    ASSERT_TRUE(c.movie) << c.failure.value_or("");
    EXPECT_EQ(codecs(*c.movie), (std::vector<std::string>{"video:h264", "data:"}));
    EXPECT_TRUE(MovieMetadata::stillImageTime(*c.movie));
    expectDecodesCleanly(*c.movie);
    std::lock_guard lock(linesLock);
    // One and the same line must say that sound was left out and name the codec.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.find("sound left out") != std::string::npos && l.find("mp3") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

} // namespace lumo
