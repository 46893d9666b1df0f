// lumo-tool's movie commands, run as a user would.
#include "MovieTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

fs::path tool() {
    return test::buildDir() / "src/tool/lumo-tool";
}

// A newline ends a line and does not start another, so "a\nb\n" gives "a" and "b" without an empty
// third entry, while an empty line in the middle is kept. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // Without a further newline end is npos, and substr cuts the oversized length down to what
        // is left. For "ab\nc" the first pass takes 2 characters from 0, the second takes "c" from
        // 3.
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Wraps a clip of 2 seconds, reads the result back through live-inspect, and then inspects the
// untouched source to show that the identifier and the still time come from the wrapping.
TEST(MovieTool, WrapsAndInspectsAMovie) {
    fs::path dir = test::makeTempDir("tool");
    fs::path source =
        makeMovie(dir / "clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2",
                                     "-c:v", "libx264"});
    auto wrapped =
        test::runCommand({tool().string(), "live-wrap", source.string(), "--id",
                          "F00DF00D-0000-4000-8000-000000000001", "--target", "1440x1080"});
    ASSERT_EQ(wrapped.exitCode, 0) << wrapped.out << wrapped.err;
    auto out = lines(wrapped.out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(fs::exists(out[0]));

    auto inspected = test::runCommand({tool().string(), "live-inspect", out[0]});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
    auto json = JsonValue::parse(inspected.out, nullptr, false);
    EXPECT_EQ(json.value("kind", ""), "movie");
    EXPECT_EQ(json.value("contentIdentifier", ""), "F00DF00D-0000-4000-8000-000000000001");
    // The fallbacks 99 and 0.0 differ from the expected 0 and 1.0, so a missing key fails the
    // test. The still time of 1 second is the middle of the clip.
    EXPECT_EQ(json["stillImageTime"].value("value", 99), 0);
    EXPECT_DOUBLE_EQ(json["stillImageTime"].value("seconds", 0.0), 1.0);
    // The source has a video track only, so the second track is one that live-wrap added.
    EXPECT_EQ(json["tracks"].size(), 2u);

    auto plain = test::runCommand({tool().string(), "live-inspect", source.string()});
    auto plainJson = JsonValue::parse(plain.out, nullptr, false);
    // Indexing a non-const JSON object gives null for an absent key as well, so this accepts both
    // a null and a missing identifier.
    EXPECT_TRUE(plainJson["contentIdentifier"].is_null());
    EXPECT_TRUE(plainJson["stillImageTime"].is_null());

    // A movie without a video track cannot be wrapped.
    fs::path voice =
        makeMovie(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    auto failed = test::runCommand(
        {tool().string(), "live-wrap", voice.string(), "--id", "X", "--target", "10x10"});
    // Standard output stays empty, so a caller that reads the path from it cannot mistake a
    // failure for a result.
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "动态片段重新封装失败（缺视频轨道或写入器出错）\n");
}

TEST(MovieTool, EnsuresAQuickTimeMovie) {
    fs::path dir = test::makeTempDir("tool");
    fs::path source =
        makeMovie(dir / "clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                     "-c:v", "libx264"});
    auto r =
        test::runCommand({tool().string(), "ensure-mov", source.string(), "--name", "Holiday.mp4"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The two lines have separate sources: the path is the input's own with the extension changed,
    // and the name is the one given by --name, from "Holiday.mp4" to "Holiday.mov".
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{(dir / "clip.mov").string(), "Holiday.mov"}));

    fs::path voice =
        makeMovie(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    auto failed = test::runCommand({tool().string(), "ensure-mov", voice.string(), "--name", "v"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "录到的片段里没有视频轨道\n");
}

TEST(MovieTool, InspectsWhatItCannotReadWithoutAborting) {
    fs::path dir = test::makeTempDir("tool");
    fs::path source =
        makeMovie(dir / "clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                     "-c:v", "libx264"});
    // An identifier and a file name that are bytes, not UTF-8 text.
    auto wrapped = test::runCommand({tool().string(), "live-wrap", source.string(), "--id",
                                     "\xC3\x28\xFF", "--target", "64x48"});
    // 0xC3 opens a two-byte sequence that 0x28 cannot continue, and 0xFF never occurs in UTF-8.
    // Wrapping has to accept such an identifier all the same.
    ASSERT_EQ(wrapped.exitCode, 0) << wrapped.err;
    // The escape \xFE ends only because "o" is no hex digit; a name starting with a to f would be
    // swallowed into it.
    fs::path odd = dir / "\xFF\xFEodd.mov";
    fs::rename(lines(wrapped.out).at(0), odd);
    auto inspected = test::runCommand({tool().string(), "live-inspect", odd.string()});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
    auto json = JsonValue::parse(inspected.out, nullptr, false);
    // The output must remain valid JSON although both the path and the stored identifier are not
    // text.
    ASSERT_FALSE(json.is_discarded()) << inspected.out;
    EXPECT_EQ(json.value("kind", ""), "movie");
    // Only the unreadable identifier becomes null; the still time is still reported.
    EXPECT_TRUE(json["contentIdentifier"].is_null());
    EXPECT_FALSE(json["stillImageTime"].is_null());
}

TEST(MovieTool, InspectsAPreparedStill) {
    fs::path dir = test::makeTempDir("tool");
    // The movie helper serves for a picture here: one frame, written under a .jpg name.
    fs::path jpeg =
        makeMovie(dir / "cover.jpg", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1:duration=1",
                                      "-frames:v", "1"});
    auto prepared = test::runCommand({tool().string(), "still-prepare", jpeg.string(), "--id",
                                      "F00DF00D-0000-4000-8000-000000000002"});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.out << prepared.err;
    // at() throws when nothing was printed, which fails the test instead of reading past the end.
    auto heic = lines(prepared.out).at(0);
    auto inspected = test::runCommand({tool().string(), "live-inspect", heic});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
    auto json = JsonValue::parse(inspected.out, nullptr, false);
    EXPECT_EQ(json.value("kind", ""), "still");
    EXPECT_EQ(json.value("contentIdentifier", ""), "F00DF00D-0000-4000-8000-000000000002");
    auto plain = test::runCommand({tool().string(), "live-inspect", jpeg.string()});
    EXPECT_TRUE(JsonValue::parse(plain.out, nullptr, false)["contentIdentifier"].is_null());
    // A file that is neither is a failure, not a still without an identifier.
    fs::path text = dir / "notes.txt";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the tool opens it.
    std::ofstream(text) << "not a picture";
    auto neither = test::runCommand({tool().string(), "live-inspect", text.string()});
    EXPECT_EQ(neither.exitCode, 1);
    EXPECT_EQ(neither.err, "not a still or a movie: " + text.string() + "\n");
}

} // namespace
} // namespace lumo
