// lumo-tool's still and frame commands, run as a user would, with stills made by ffmpeg.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// The path points into the build tree, so the tests start the tool built there and not a lumo-tool
// found through PATH.
std::string tool() {
    return (test::buildDir() / "src/tool/lumo-tool").string();
}

// ffmpeg picks the image format from the extension in name, and "-frames:v 1" ends a source that
// would otherwise run on. A failed run is recorded but still returns the path, so the caller's
// next step fails too.
fs::path ffmpegStill(const fs::path& dir, const std::string& name, const std::string& source) {
    fs::path out = dir / name;
    auto r = runCommand(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", source, "-frames:v", "1", out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

// Reads raw bytes with no newline or whitespace handling; a file that cannot be opened gives an
// empty string.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The two lines still-prepare prints: the prepared file and its name.
std::pair<fs::path, std::string> printed(const std::string& out) {
    // Expects exactly two lines, each ended by a newline, so callers assert exit code 0 first. The
    // 2 leaves out both newlines: for "/t/a.heic\nflat.heic\n", 20 bytes with the first newline at
    // 9, the name is 20 - 9 - 2 = 9 bytes long.
    auto newline = out.find('\n');
    return {out.substr(0, newline), out.substr(newline + 1, out.size() - newline - 2)};
}

} // namespace

TEST(StillTool, FlatAndTinyStillsArePrepared) {
    auto dir = test::makeTempDir();
    for (const char* source : {"color=red:size=640x480", "color=0x336699:size=16x16"}) {
        SCOPED_TRACE(source);
        auto still = ffmpegStill(dir, "flat.png", source);
        auto r = runCommand({tool(), "still-prepare", still.string(), "--id", "FLAT"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto [file, name] = printed(r.out);
        // Without --name the result is named after the still, with .png replaced by .heic.
        EXPECT_EQ(name, "flat.heic");
        auto info = runCommand({"heif-info", file.string()});
        EXPECT_EQ(info.exitCode, 0) << info.err;
        // Both rounds write flat.png, and ffmpeg is run without -y, so the old file has to go
        // before the next round.
        fs::remove(still);
    }
}

TEST(StillTool, AnyLegalNameWorksAndPrintsAPlainName) {
    auto dir = test::makeTempDir();
    auto still = ffmpegStill(dir, "s.jpg", "testsrc2=size=160x120");
    const std::string longest = std::string(251, 'n') + ".jpg"; // 255 bytes
    // The second name has no extension and already fills 255 bytes, so it must be shortened before
    // .heic fits. The third checks that a space is accepted.
    for (const std::string& name : {longest, std::string(255, 'm'), std::string("a b.jpg")}) {
        auto r = runCommand({tool(), "still-prepare", still.string(), "--name", name});
        ASSERT_EQ(r.exitCode, 0) << name.size() << ": " << r.err;
        auto [file, printedName] = printed(r.out);
        EXPECT_LE(printedName.size(), 255u);
        EXPECT_EQ(printedName.find('/'), std::string::npos);
        EXPECT_EQ(file.filename(), printedName);
        EXPECT_EQ(printedName.substr(printedName.size() - 5), ".heic");
        EXPECT_EQ(runCommand({"heif-info", file.string()}).exitCode, 0);
    }
    // A still file whose own name is the longest legal one.
    fs::copy_file(still, dir / longest);
    // With no --name, the 251 letters of the file's own stem plus ".heic" would make 256 bytes.
    // One letter is dropped, giving 250 + 5 = 255.
    auto r = runCommand({tool(), "still-prepare", (dir / longest).string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(printed(r.out).second, std::string(250, 'n') + ".heic");
}

TEST(StillTool, RunsWithTheSameNameAtOnceKeepTheirOwnResults) {
    auto dir = test::makeTempDir();
    std::vector<fs::path> stills;
    // Widths run from 96 to 176 in steps of 16, so each result can later be matched to its still
    // by size alone.
    for (int i = 0; i < 6; ++i)
        stills.push_back(ffmpegStill(dir, "s" + std::to_string(i) + ".jpg",
                                     "testsrc2=size=" + std::to_string(96 + 16 * i) + "x64"));
    // std::launch::async gives each run its own thread. The default policy may put a run off until
    // get(), and then the runs would follow one another instead of overlapping.
    std::vector<std::future<test::CommandResult>> runs;
    for (const auto& still : stills)
        runs.push_back(std::async(std::launch::async, [still] {
            return runCommand({tool(), "still-prepare", still.string(), "--name", "same.jpg"});
        }));
    // A set merges equal paths, so its final size shows whether two runs were given the same file.
    std::set<fs::path> files;
    for (size_t i = 0; i < runs.size(); ++i) {
        // Futures were added in the order of the stills, so run i belongs to width 96 + 16 * i,
        // whichever finishes first.
        auto r = runs[i].get();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto [file, name] = printed(r.out);
        EXPECT_EQ(name, "same.heic");
        files.insert(file);
        // Each printed file still holds that run's own still.
        auto info = runCommand({"heif-info", file.string()});
        EXPECT_NE(info.out.find(std::to_string(96 + 16 * i) + "x64"), std::string::npos)
            << info.out;
    }
    EXPECT_EQ(files.size(), stills.size());
}

TEST(StillTool, RefusesNamesIdentifiersAndRatesThatCannotBeUsed) {
    auto dir = test::makeTempDir();
    auto still = ffmpegStill(dir, "s.jpg", "testsrc2=size=160x120");
    auto movie = dir / "m.mp4";
    ASSERT_EQ(runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                          "testsrc2=size=160x120:duration=1", movie.string()})
                  .exitCode,
              0);
    const std::string s = still.string(), m = movie.string(), out = (dir / "o.mov").string();
    // Each row should be turned away for its arguments alone: the still and the movie exist and
    // can be read, so an exit code of 2 cannot come from a bad input file.
    std::vector<std::vector<std::string>> refused = {
        {"still-prepare", s, "--name", "../../x.jpg"},
        {"still-prepare", s, "--name", "dir/x.jpg"},
        {"still-prepare", s, "--name", ""},
        {"still-prepare", s, "--name", ".."},
        {"still-prepare", s, "--name", "two\nlines.jpg"},
        {"still-prepare", s, "--id", ""},
        {"still-prepare", s, "--location", "nowhere"},
        {"live-wrap", m, "--id", "X", "--target", "160x120", "--location", ""},
        {"encode-frames", "--size", "160x120", "--fps", "0", "--out", out, s},
        {"encode-frames", "--size", "160x120", "--fps", "-30", "--out", out, s},
        {"encode-frames", "--size", "160x120", "--fps", "121", "--out", out, s},
        {"live-wrap", m, "--id", "", "--target", "160x120"},
        {"ensure-mov", m, "--name", "../x.mp4"},
        {"ensure-mov", m, "--name", ""},
    };
    // args is a copy because the tool's path is inserted at its front below. The text for messages
    // is built before that, with brackets that make an empty argument visible.
    for (auto args : refused) {
        std::string shown;
        for (auto& a : args)
            shown += "[" + a + "] ";
        args.insert(args.begin(), tool());
        auto r = runCommand(args);
        EXPECT_EQ(r.exitCode, 2) << shown << r.err;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("usage: lumo-tool ", 0), 0u) << shown << r.err;
        EXPECT_FALSE(fs::exists(out)) << shown;
    }
    // The edges of what is taken.
    for (const char* fps : {"1", "120"}) {
        // Both runs write the same o.mov, so the run at 120 also has to succeed with the earlier
        // result in place.
        auto r = runCommand(
            {tool(), "encode-frames", "--size", "160x120", "--fps", fps, "--out", out, s});
        EXPECT_EQ(r.exitCode, 0) << fps << r.err;
    }
}

TEST(StillTool, ThePlaceIsKeptUnlessRemoved) {
    auto dir = test::makeTempDir();
    auto still = ffmpegStill(dir, "s.jpg", "testsrc2=size=160x120");
    ASSERT_EQ(runCommand({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8584",
                          "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E",
                          still.string()})
                  .exitCode,
              0);
    for (const char* location : {"keep", "remove"}) {
        auto r = runCommand({tool(), "still-prepare", still.string(), "--location", location});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // -s3 prints the bare value and -n keeps it in decimal degrees, which allows an exact
        // comparison. A missing tag prints nothing on stdout, hence the empty string for "remove".
        auto gps = runCommand({"exiftool", "-s3", "-n", "-GPSLatitude", printed(r.out).first});
        EXPECT_EQ(gps.out, std::string(location) == "keep" ? "48.8584\n" : "") << location;
    }
}

TEST(StillTool, AFailureNamesItsCause) {
    auto dir = test::makeTempDir();
    // A JPEG whose header is whole and whose picture data is cut off: it looks like an image.
    auto still = ffmpegStill(dir, "s.jpg", "testsrc2=size=160x120");
    auto bytes = contents(still);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(dir / "cut.jpg", std::ios::binary).write(bytes.data(), 200);
    auto r = runCommand({tool(), "still-prepare", (dir / "cut.jpg").string()});
    EXPECT_EQ(r.exitCode, 1);
    // The path stands twice: once in the step that failed and once in the cause reported for it.
    EXPECT_EQ(r.err, "could not re-encode " + (dir / "cut.jpg").string() + " as HEIC: " +
                         (dir / "cut.jpg").string() + ": not an image that can be decoded\n");
}

} // namespace lumo
