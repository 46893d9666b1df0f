// The Live panel of the real page in the real shell: a Live Photo exported with a key photo of
// the person's choosing, trimmed, with or without its sound, read back with ffprobe and our own
// readers.
#include "EditorSession.h"
#include "LiveTestSupport.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "media/image/MotionPhoto.h"
#include "media/movie/MovieMetadata.h"
#include "platform/Base64.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

// Hands files to the page the way the shell delivers imported ones (the page's
// __lumoLiveFile, __lumoLiveChunk and __lumoLiveFileEnd), and waits until the editor shows a Live
// Photo.
bool deliverLive(EditorSession& s, const std::vector<fs::path>& files) {
    for (const auto& f : files) {
        const std::string text = Base64::encode(Files::read(f).value_or(""));
        const std::string name = JsonValue(f.filename().string()).dump();
        constexpr std::size_t piece = 180000;
        const std::size_t total = std::max<std::size_t>(1, (text.size() + piece - 1) / piece);
        s.value("window.__lumoLiveFile(" + name + ", '', " + std::to_string(total) + "), 1");
        for (std::size_t i = 0; i < total; ++i) {
            s.value("window.__lumoLiveChunk(" + name + ", " + std::to_string(i) + ", '" +
                    text.substr(i * piece, piece) + "'), 1");
        }
        s.value("window.__lumoLiveFileEnd(" + name + "), 1");
    }
    return s.waitUntil("window.LIVE && LIVE.pair && LIVE.video && exportDims()[0] > 0");
}
using namespace std::chrono_literals;

// A 3 s pair whose motion is red, then green, then blue, one second each, with a tone; the still
// is grey, so the cover shows which moment it came from.
struct ColourPair {
    fs::path dir, still, clip;
};
ColourPair makeColourPair() {
    ColourPair p;
    p.dir = test::makeTempDir("studio");
    p.still = p.dir / "IMG_0100.jpg";
    p.clip = p.dir / "IMG_0100.mov";
    auto clip = test::runCommand({"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "color=c=red:s=320x240:r=30:d=1",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "color=c=lime:s=320x240:r=30:d=1",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "color=c=blue:s=320x240:r=30:d=1",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=44100:duration=3",
                                  "-filter_complex",
                                  "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]",
                                  "-map",
                                  "[v]",
                                  "-map",
                                  "3:a",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:v",
                                  "libx264",
                                  "-g",
                                  "90",
                                  "-c:a",
                                  "aac",
                                  p.clip.string()});
    EXPECT_EQ(clip.exitCode, 0) << clip.err;
    auto still = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=gray:s=320x240", "-frames:v", "1", p.still.string()});
    EXPECT_EQ(still.exitCode, 0) << still.err;
    return p;
}

// The first alert the shell showed, for a failure's message.
std::string alertsOf(EditorSession& s) {
    auto alerts = s.shell.events("alert");
    return alerts.empty() ? std::string("none") : alerts[0].data.dump();
}

struct Exported {
    fs::path cover, movie;
};

// Opens the pair, makes the choices and exports; the Live Photo's two files.
std::optional<Exported> exportWith(EditorSession& s, const ColourPair& pair,
                                   const std::vector<std::pair<std::string, int>>& sliders,
                                   bool mute) {
    if (!deliverLive(s, {pair.still, pair.clip})) {
        ADD_FAILURE() << "the pair did not open";
        return std::nullopt;
    }
    EXPECT_EQ(s.value("document.querySelector('[data-tool=live]').hidden"), false);
    for (const auto& [selector, v] : sliders) {
        EXPECT_TRUE(s.setSlider(selector, v)) << selector;
    }
    if (mute) {
        EXPECT_TRUE(s.click("#live-mute"));
    }
    if (!s.click("#export-live") || !s.waitForAssets(1)) {
        ADD_FAILURE() << "no Live Photo in the library; alerts: " << alertsOf(s);
        return std::nullopt;
    }
    auto assets = s.assets();
    EXPECT_TRUE(assets[0].isLivePhoto());
    Exported out;
    for (const auto& r : s.resources(assets[0].localIdentifier)) {
        (r.type == PhotoResourceType::pairedVideo ? out.movie : out.cover) = r.file;
    }
    return out;
}

using test::live::streamsOf;

// The mean of one colour channel of a picture.
double meanChannel(const DecodedImage& image, int channel) {
    if (image.width == 0 || image.channels < 3) {
        return 0;
    }
    double sum = 0;
    const std::size_t count = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < count; ++i) {
        sum += image.pixels[i * image.channels + channel];
    }
    return sum / double(count);
}

// The mean colour of a movie's frame at time t, decoded by ffmpeg.
std::array<double, 3> frameColour(const fs::path& movie, double t, const fs::path& png) {
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(t),
                               "-i", movie.string(), "-frames:v", "1", png.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto image = decodeFile(png);
    return {meanChannel(image, 0), meanChannel(image, 1), meanChannel(image, 2)};
}

bool mostly(const std::array<double, 3>& c, int channel) {
    return c[channel] > 150 && c[(channel + 1) % 3] < 90 && c[(channel + 2) % 3] < 90;
}

TEST(LiveStudioE2E, KeyPhotoTrimAndMuteShapeTheExportedLivePhoto) {
    ColourPair pair = makeColourPair();
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    // The motion from 1 s (green) to its end, the key photo at 2.5 s (blue), without sound.
    auto out = exportWith(s, pair, {{"#live-start", 333}, {"#live-key", 833}}, true);
    ASSERT_TRUE(out) << s.shell.stderrText();
    EXPECT_TRUE(s.shell.events("alert").empty());

    // The still is that frame: blue, at the motion's proportions, bound to the movie.
    auto cover = decodeFile(out->cover);
    ASSERT_GT(cover.width, 0);
    EXPECT_TRUE(mostly({meanChannel(cover, 0), meanChannel(cover, 1), meanChannel(cover, 2)}, 2));
    EXPECT_EQ(cover.width * 240, cover.height * 320);

    auto streams = streamsOf(out->movie);
    ASSERT_EQ(streams.size(), 2u); // no sound track
    EXPECT_EQ(streams[0].first, "video");
    EXPECT_NEAR(streams[0].second, 2.0, 0.05);
    EXPECT_EQ(streams[1].first, "mebx");
    EXPECT_TRUE(mostly(frameColour(out->movie, 0.1, pair.dir / "first.png"), 1));
    EXPECT_TRUE(mostly(frameColour(out->movie, 1.9, pair.dir / "last.png"), 2));
    // The still-image time moved with the key photo: 2.5 s into the clip, 1.5 s into the movie.
    auto still = MovieMetadata::stillImageTime(out->movie);
    ASSERT_TRUE(still);
    EXPECT_NEAR(double(still->time) / still->timeScale, 1.5, 0.02);
}

TEST(LiveStudioE2E, KeptSoundIsTheClipsAacCutToTheTrim) {
    ColourPair pair = makeColourPair();
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    // 0.5 s to 2 s, sound kept, the photo as the key.
    auto out = exportWith(s, pair, {{"#live-start", 167}, {"#live-end", 667}}, false);
    ASSERT_TRUE(out) << s.shell.stderrText();
    auto streams = streamsOf(out->movie);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].first, "video");
    EXPECT_NEAR(streams[0].second, 1.5, 0.05);
    EXPECT_EQ(streams[1].first, "aac");
    EXPECT_NEAR(streams[1].second, 1.5, 0.05);
    EXPECT_EQ(streams[2].first, "mebx");
    // The cover is the edited photo, grey; the still moment is the middle of the movie.
    auto cover = decodeFile(out->cover);
    EXPECT_NEAR(meanChannel(cover, 0), meanChannel(cover, 2), 10);
    auto still = MovieMetadata::stillImageTime(out->movie);
    ASSERT_TRUE(still);
    EXPECT_NEAR(double(still->time) / still->timeScale, 0.75, 0.05);
}

// The camera and container XMP of a motion photo whose primary image is of primaryMime, followed
// by a movie of movieLength bytes.
std::string motionXmp(const std::string& primaryMime, std::size_t movieLength) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/")"
           R"( xmlns:Container="http://ns.google.com/photos/1.0/container/")"
           R"( xmlns:Item="http://ns.google.com/photos/1.0/container/item/")"
           R"( GCamera:MotionPhoto="1" GCamera:MotionPhotoVersion="1")"
           R"( GCamera:MotionPhotoPresentationTimestampUs="500000"><Container:Directory><rdf:Seq>)"
           R"(<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime=")" +
           primaryMime +
           R"(" Item:Semantic="Primary"/></rdf:li>)"
           R"(<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="video/mp4" Item:Semantic="MotionPhoto" Item:Length=")" +
           std::to_string(movieLength) +
           R"("/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

struct MotionPhotoFile {
    fs::path photo;
    std::string movie;
};

// A motion photo made by hand as the published format describes it: a JPEG whose XMP segment
// holds the camera and container properties, or a HEIC (encoded by libheif's own tool) with the
// same properties in its XMP item, with an MP4 appended.
MotionPhotoFile handMadeMotionPhoto(const fs::path& dir, bool heic) {
    const fs::path still = dir / "frame.jpg", movie = dir / "movie.mp4";
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=320x240:rate=30:duration=1", "-pix_fmt", "yuv420p",
                               "-c:v", "libx264", movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", movie.string(),
                          "-frames:v", "1", still.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string mp4 = Files::read(movie).value_or("");
    if (heic) {
        const fs::path encoded = dir / "frame.heic", xmp = dir / "frame.xmp";
        r = test::runCommand({"heif-enc", "-q", "80", still.string(), "-o", encoded.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Files::writeAtomically(xmp, motionXmp("image/heic", mp4.size())));
        r = test::runCommand(
            {"exiftool", "-q", "-overwrite_original", "-xmp<=" + xmp.string(), encoded.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const fs::path photo = dir / "PXL_20240506_070809.MP.heic";
        EXPECT_TRUE(Files::writeAtomically(photo, Files::read(encoded).value_or("") + mp4));
        return {photo, mp4};
    }
    const std::string jpeg = Files::read(still).value_or("");
    const std::string payload =
        std::string("http://ns.adobe.com/xap/1.0/\0", 29) + motionXmp("image/jpeg", mp4.size());
    std::string segment = "\xFF\xE1";
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xFF);
    const fs::path photo = dir / "PXL_20240506_070809.MP.jpg";
    EXPECT_TRUE(Files::writeAtomically(photo, jpeg.substr(0, 2) + segment + payload +
                                                  jpeg.substr(2) + mp4));
    return {photo, mp4};
}

// Handed to the page as the shell delivers it (a JPEG one whole, for the page splits it) and
// picked from the library, a JPEG or HEIC motion photo opens as the Live pair it holds, the
// movie byte for byte, and exports as a Live Photo.
TEST(LiveStudioE2E, AMotionPhotoOpensAsALivePhotoAndExportsAsOne) {
    const struct {
        bool heic;
        bool fromLibrary;
    } cases[] = {{false, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.heic ? "HEIC" : "JPEG") +
                     (c.fromLibrary ? " from the library" : " delivered"));
        fs::path dir = test::makeTempDir("motion-photo");
        MotionPhotoFile file = handMadeMotionPhoto(dir, c.heic);
        ASSERT_TRUE(MotionPhoto::readFile(file.photo));
        EditorSession s;
        ASSERT_TRUE(s.start()) << s.shell.stderrText();
        std::string id;
        if (c.fromLibrary) {
            id = s.addPhoto(file.photo);
            ASSERT_FALSE(id.empty());
            ASSERT_TRUE(s.openThroughPicker({id}, true)) << s.shell.stderrText();
        } else {
            ASSERT_TRUE(deliverLive(s, {file.photo})) << s.shell.stderrText();
        }
        EXPECT_EQ(s.value("LIVE.imgName"), "PXL_20240506_070809.jpg");
        EXPECT_EQ(s.value("LIVE.vidFile.name"), "PXL_20240506_070809.mp4");
        EXPECT_EQ(s.value("LIVE.vidFile.size"), JsonValue(file.movie.size()));
        EXPECT_EQ(s.value("Math.round(LIVE.video.duration)"), 1);
        EXPECT_EQ(s.value("exportDims()"), JsonValue({320, 240}));
        ASSERT_TRUE(s.click("#export-live"));
        const std::size_t before = c.fromLibrary ? 1 : 0;
        ASSERT_TRUE(s.waitForAssets(before + 1)) << s.shell.stderrText();
        int live = 0;
        for (const auto& asset : s.assets()) {
            if (asset.localIdentifier != id && asset.isLivePhoto()) {
                ++live;
            }
        }
        EXPECT_EQ(live, 1);
    }
}

TEST(LiveStudioE2E, SavedAsAMotionPhotoTheExportIsOneJpegWithItsMovie) {
    ColourPair pair = makeColourPair();
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(deliverLive(s, {pair.still, pair.clip}));
    ASSERT_TRUE(s.setSlider("#live-key", 833)); // 2.5 s: blue
    ASSERT_TRUE(s.click("#live-save-motion"));
    ASSERT_TRUE(s.waitForAssets(1)) << s.shell.stderrText();
    auto assets = s.assets();
    auto resources = s.resources(assets[0].localIdentifier);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].originalFilename, "IMG_0100.MP.jpg");
    const fs::path photo = resources[0].file;
    auto layout = MotionPhoto::readFile(photo);
    ASSERT_TRUE(layout);
    EXPECT_NEAR(double(*layout->presentationTimestampUs) / 1e6, 2.5, 0.02);
    auto xmp = test::runCommand({"exiftool", "-j", "-XMP-GCamera:all", photo.string()});
    EXPECT_EQ(JsonValue::parse(xmp.out)[0].value("MotionPhoto", 0), 1) << xmp.out;
    const fs::path cut = pair.dir / "cut.mp4";
    auto tail = test::runCommand({"sh", "-c",
                                  "tail -c " + std::to_string(layout->videoLength) + " '" +
                                      photo.string() + "' > '" + cut.string() + "'"});
    ASSERT_EQ(tail.exitCode, 0);
    auto streams = streamsOf(cut);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].first, "video");
    EXPECT_NEAR(streams[0].second, 3.0, 0.05);
    EXPECT_EQ(streams[1].first, "aac");
    // The still is the chosen frame, edited.
    auto still = decodeFile(photo);
    EXPECT_TRUE(mostly({meanChannel(still, 0), meanChannel(still, 1), meanChannel(still, 2)}, 2));
}

// Long exposure: every frame blended. A third red, a third green, a third blue come out grey.
TEST(LiveStudioE2E, ALongExposureBlendsEveryFrameIntoOneSavedStill) {
    ColourPair pair = makeColourPair();
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(deliverLive(s, {pair.still, pair.clip}));
    // Every text the page's own message shows from now on.
    ASSERT_EQ(
        s.value("(function(){window.__shown=[];const t=document.querySelector('#toast');"
                "new MutationObserver(()=>{if(!t.hidden)window.__shown.push(t.textContent);})"
                ".observe(t,{attributes:true,childList:true,characterData:true,subtree:true});"
                "return true;})()"),
        true);
    ASSERT_TRUE(s.click("#live-long-exposure"));
    auto notice = s.shell.waitForEvent("notice", {}, 60s);
    ASSERT_TRUE(notice) << s.shell.stderrText();
    EXPECT_EQ(fs::path(notice->data["file"].get<std::string>()).filename(), "IMG_0100_long.jpg");
    ASSERT_TRUE(s.waitForAssets(1)) << s.shell.stderrText();
    EXPECT_EQ(s.value("document.querySelector('#live-long-preview').hidden"), false);
    // The shell's notice tells of the saved still: the page adds no message of its own (the
    // shell answered the stream's end before it told, so the page has run on from its save).
    EXPECT_EQ(s.value("window.__shown"), JsonValue::array());
    auto resources = s.resources(s.assets()[0].localIdentifier);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].originalFilename, "IMG_0100_long.jpg");
    auto still = decodeFile(resources[0].file);
    ASSERT_GT(still.width, 0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(meanChannel(still, c), 255.0 / 3, 20) << c;
    }
}

// Loop and Bounce: the motion's effect previewed in the panel, then saved as an H.264 MP4 video
// in the library. The probe's (frame count, duration, codec) of the saved video.
struct Probed {
    fs::path file;
    std::string codec, format;
    int frames = 0;
    double duration = 0;
};
std::optional<Probed> saveEffect(EditorSession& s, const ColourPair& pair, const char* effect) {
    if (!deliverLive(s, {pair.still, pair.clip})) {
        ADD_FAILURE() << "the pair did not open";
        return std::nullopt;
    }
    EXPECT_TRUE(s.click(std::string("[data-effect=") + effect + "]"));
    // The preview plays the effect before anything is saved.
    EXPECT_TRUE(s.waitUntil("!document.querySelector('#live-effect-preview').hidden"));
    EXPECT_EQ(s.value("document.querySelector('[data-effect=" + std::string(effect) +
                      "]').getAttribute('aria-pressed')"),
              "true");
    if (!s.click("#live-save-effect") || !s.waitForAssets(1)) {
        ADD_FAILURE() << "no video in the library; alerts: " << alertsOf(s);
        return std::nullopt;
    }
    auto assets = s.assets();
    EXPECT_EQ(assets[0].mediaType, PhotoMediaType::video);
    auto resources = s.resources(assets[0].localIdentifier);
    EXPECT_EQ(resources.size(), 1u);
    Probed out;
    out.file = resources[0].file;
    EXPECT_EQ(resources[0].originalFilename, std::string("IMG_0100_") + effect + ".mp4");
    auto r = test::runCommand({"ffprobe", "-v", "error", "-count_frames", "-show_streams",
                               "-show_format", "-of", "json", out.file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const JsonValue info = JsonValue::parse(r.out);
    EXPECT_EQ(info["streams"].size(), 1u); // pictures only
    out.codec = info["streams"][0].value("codec_name", "");
    out.frames = std::stoi(info["streams"][0].value("nb_read_frames", "0"));
    out.duration = std::stod(info["streams"][0].value("duration", "0"));
    out.format = info["format"].value("format_name", "");
    // The save ends with the window's notice, as every save does.
    EXPECT_TRUE(s.shell.waitForEvent("notice", {}, std::chrono::seconds(30)));
    return out;
}

double colourDistance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    double d = 0;
    for (int c = 0; c < 3; ++c) {
        d = std::max(d, std::abs(a[c] - b[c]));
    }
    return d;
}

// A loop of the 3 s motion (red, green, blue): 0.5 s of cross-fade closes it, so it is 2.5 s long
// and its last picture is close to its first (red), where a plain cut would jump from blue.
TEST(LiveStudioE2E, ALoopIsSavedAsAVideoThatClosesOnItsFirstPicture) {
    ColourPair pair = makeColourPair();
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto loop = saveEffect(s, pair, "loop");
    ASSERT_TRUE(loop) << s.shell.stderrText();
    EXPECT_EQ(loop->codec, "h264");
    EXPECT_NE(loop->format.find("mp4"), std::string::npos);
    EXPECT_EQ(loop->frames, 75);
    EXPECT_NEAR(loop->duration, 2.5, 0.05);
    auto first = frameColour(loop->file, 0, pair.dir / "loop-first.png");
    auto last = frameColour(loop->file, 74.0 / 30, pair.dir / "loop-last.png");
    EXPECT_TRUE(mostly(first, 0));
    EXPECT_LT(colourDistance(first, last), 40) << last[0] << " " << last[1] << " " << last[2];
    // Halfway through the fade the blue end and the red start are mixed.
    auto fading = frameColour(loop->file, 67.0 / 30, pair.dir / "loop-fade.png");
    EXPECT_GT(fading[0], 60);
    EXPECT_GT(fading[2], 60);
}

// A bounce runs forward then back: 90 + 88 pictures, the same colours either side of its middle.
TEST(LiveStudioE2E, ABounceIsSavedAsAVideoThatRunsForwardThenBack) {
    ColourPair pair = makeColourPair();
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto bounce = saveEffect(s, pair, "bounce");
    ASSERT_TRUE(bounce) << s.shell.stderrText();
    EXPECT_EQ(bounce->codec, "h264");
    EXPECT_EQ(bounce->frames, 178);
    EXPECT_NEAR(bounce->duration, 178.0 / 30, 0.05);
    for (int k : {15, 45, 75}) {
        auto there = frameColour(bounce->file, k / 30.0, pair.dir / "there.png");
        auto back = frameColour(bounce->file, (178 - k) / 30.0, pair.dir / "back.png");
        EXPECT_TRUE(mostly(there, k / 30)) << k;
        EXPECT_LT(colourDistance(there, back), 30) << k;
    }
}

// ffmpeg's comparison of two movies' pictures: the mean PSNR over every frame (Y, U and V).
double moviePsnr(const fs::path& a, const fs::path& b) {
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-v", "info", "-i", a.string(), "-i",
                               b.string(), "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"});
    const auto at = r.err.find("average:");
    return at == std::string::npos ? 0 : std::stod(r.err.substr(at + 8));
}

std::string decodedFrames(const fs::path& movie) {
    auto r = test::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                               movie.string()});
    return r.out + r.err;
}

// An edit of colours alone (exposure and saturation) is sent to the shell as a colour table, and
// the shell makes the motion's pictures from the clip: the window's progress counts the pictures,
// and the movie shows what the page's own frames show, picture for picture, with the sound kept
// (the clip's AAC cut to the trim) or without it. The page's own frames are what it sends when it
// offers no table.
TEST(LiveStudioE2E, AColourEditMadeByTheShellShowsWhatThePagesFramesShow) {
    const fs::path dir = test::makeTempDir("graded");
    const fs::path clip = test::movie::makeClip(
        dir / "IMG_0200.mov",
        // A moving pattern above flat saturated bars.
        {"testsrc2=size=320x120:rate=30:duration=2[a];smptebars=size=320x120:rate=30:duration=2[b];"
         "[a][b]vstack[out0]",
         "sine=frequency=440:sample_rate=44100:duration=2"},
        {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "15", "-c:a", "aac"});
    const fs::path still = dir / "IMG_0200.jpg";
    ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "1", "-i",
                                clip.string(), "-frames:v", "1", still.string()})
                  .exitCode,
              0);
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(deliverLive(s, {still, clip}));
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 30));
    ASSERT_TRUE(s.setSlider("[data-adjust=saturation]", 40));
    // 0.5 s to 1.5 s of the clip.
    ASSERT_TRUE(s.setSlider("#live-start", 250));
    ASSERT_TRUE(s.setSlider("#live-end", 750));

    struct Export {
        fs::path movie;
        bool madeByTheShell = false;
        std::size_t progressed = 0; // distinct counts of the window's progress
    };
    auto exportLive = [&](bool pageFrames, bool muted) -> Export {
        if (pageFrames) {
            EXPECT_EQ(s.value("window.liveMotionGrade = () => null, true"), true);
        }
        if (muted != (s.value("LIVE.muted") == true)) {
            EXPECT_TRUE(s.click("#live-mute"));
        }
        const std::size_t before = s.assets().size();
        const std::size_t progressBefore = s.shell.events("progress").size();
        const std::size_t logBefore = s.shell.events("log").size();
        EXPECT_TRUE(s.click("#export-live"));
        EXPECT_TRUE(s.waitForAssets(before + 1)) << alertsOf(s);
        Export out;
        for (const auto& r : s.resources(s.assets().back().localIdentifier)) {
            if (r.type == PhotoResourceType::pairedVideo) {
                out.movie = r.file;
            }
        }
        const auto log = s.shell.events("log");
        for (std::size_t i = logBefore; i < log.size(); ++i) {
            out.madeByTheShell =
                out.madeByTheShell ||
                log[i].data.value("line", "").find(test::live::madeByTheShell) != std::string::npos;
        }
        std::set<int> counts;
        const auto progress = s.shell.events("progress");
        for (std::size_t i = progressBefore; i < progress.size(); ++i) {
            if (progress[i].data["work"] == "livePhoto") {
                counts.insert(progress[i].data.value("done", -1));
            }
        }
        out.progressed = counts.size();
        return out;
    };
    const Export kept = exportLive(false, false);
    const Export muted = exportLive(false, true);
    const Export drawn = exportLive(true, true);
    EXPECT_TRUE(s.shell.events("alert").empty()) << alertsOf(s);

    for (const Export* e : {&kept, &muted}) {
        EXPECT_TRUE(e->madeByTheShell);
        EXPECT_GE(e->progressed, 20u);
    }
    EXPECT_FALSE(drawn.madeByTheShell);

    // Sound: the clip's AAC for the trimmed second, or none.
    auto keptStreams = streamsOf(kept.movie);
    ASSERT_EQ(keptStreams.size(), 3u);
    EXPECT_EQ(keptStreams[1].first, "aac");
    EXPECT_NEAR(keptStreams[1].second, 1.0, 0.05);
    for (const Export* e : {&muted, &drawn}) {
        for (const auto& [kind, seconds] : streamsOf(e->movie)) {
            EXPECT_NE(kind, "aac");
        }
    }
    // Picture for picture: 30 frames each, as close as two encodes of one picture (measured 44.8
    // dB; a frame out of place in the moving pattern gives 25).
    EXPECT_EQ(decodedFrames(muted.movie), "30\n");
    EXPECT_EQ(decodedFrames(drawn.movie), "30\n");
    const double psnr = moviePsnr(muted.movie, drawn.movie);
    EXPECT_GT(psnr, 40.0);
    // The flat bars show the colours themselves: each bar's mean within a few levels (measured 3.2
    // at most); the clip read with the other common matrix is 30 off, the other range more.
    const auto shell = test::movie::frameAt(muted.movie, 0.5);
    const auto page = test::movie::frameAt(drawn.movie, 0.5);
    ASSERT_EQ(shell.width, 320);
    ASSERT_EQ(page.width, 320);
    double most = 0;
    for (int bar = 0; bar < 7; ++bar) {
        for (int channel = 0; channel < 3; ++channel) {
            double difference = 0;
            int count = 0;
            for (int y = 130; y < 195; y += 2) {
                for (int x = bar * 320 / 7 + 8; x < (bar + 1) * 320 / 7 - 8; x += 2) {
                    const int shift = 16 - 8 * channel;
                    difference +=
                        int(shell.at(x, y) >> shift & 0xFF) - int(page.at(x, y) >> shift & 0xFF);
                    ++count;
                }
            }
            most = std::max(most, std::abs(difference / count));
        }
    }
    std::fprintf(stderr, "PSNR shell against page %.2f dB; bars differ by %.2f at most\n", psnr,
                 most);
    EXPECT_LT(most, 4.5);
}

} // namespace
} // namespace lumo::e2e
