/*
 * Checks which entries MiniZip::read gives back, in which order and with which names and bytes.
 * The fixture tests read archives that a script writes into a temporary directory, and also run
 * the command line tool on them. The MiniZipBroken tests start from a ZipBuilder, change fields
 * and read the result of build() from memory. Damage shows in different ways: a bad entry is left
 * out while its neighbours stay, the walk through the directory ends early, or nothing is found at
 * all.
 */
#include "ZipBuilder.h"

#include "platform/Files.h"
#include "support/TestSupport.h"
#include "zip/MiniZip.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

using namespace lumo;
using lumo::test::ZipBuilder;

namespace {

// Holds each byte value once per repeat, so a reader that stops at NUL or alters bytes above 127
// fails the comparison. allBytes(4) is 1024 bytes long.
std::string allBytes(int repeat = 1) {
    std::string bytes;
    for (int r = 0; r < repeat; ++r) {
        for (int i = 0; i < 256; ++i) {
            bytes.push_back(static_cast<char>(i));
        }
    }
    return bytes;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries(const std::vector<ZipItem>& items) {
    Entries out;
    for (const auto& item : items) {
        out.emplace_back(item.name, std::string(item.data.begin(), item.data.end()));
    }
    return out;
}

Entries readEntries(const std::string& archive) {
    return entries(MiniZip::read(archive));
}

// Archives from independent writers: Python's zipfile module and Info-ZIP's zip command.
class WrittenArchives : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the tests share one set of
    // archives.
    static void SetUpTestSuite() {
        dir = new std::filesystem::path(test::makeTempDir("zips"));
        auto r = test::runCommand({"/usr/bin/python3",
                                   (test::sourceDir() / "tests/zip/make_archives.py").string(),
                                   dir->string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // An unreadable file gives "", which reads as no entries, so the caller's comparison fails as
    // well.
    static std::string archive(const std::string& name) {
        auto bytes = Files::read(*dir / name);
        EXPECT_TRUE(bytes) << name;
        return bytes.value_or("");
    }
    static inline std::filesystem::path* dir = nullptr;
};

TEST_F(WrittenArchives, StoredEntriesComeBackInDirectoryOrder) {
    const std::map<std::string, Entries> expected = {
        {"stored.zip",
         {{"a.txt", "hello\n"},
          {"folder/", ""},
          {"folder/b.bin", allBytes()},
          {"empty.txt", ""},
          {"日本/名前.txt", "utf8 名前"}}},
        // The deflated entry between the stored ones is left out.
        {"mixed.zip", {{"first.txt", "one"}, {"last.bin", allBytes()}}},
        {"comment.zip", {{"c.txt", "behind a long comment"}}},
        // Sizes only in the central directory (data descriptors), from both writers.
        {"descriptor.zip", {{"d1.txt", "written without seeking"}, {"d2.bin", allBytes()}}},
        {"zipcmd-stream.zip",
         {{"dir/x.txt", "from the zip command\n"}, {"dir/sub/y.bin", allBytes(4)}}},
        // Local extra fields longer than the central ones; a name that is not UTF-8.
        {"zipcmd.zip",
         {{"dir/", ""},
          {"dir/sub/y.bin", allBytes(4)},
          {"dir/x.txt", "from the zip command\n"},
          {"", "bad name"}}},
    };
    for (const auto& [name, want] : expected) {
        EXPECT_EQ(readEntries(archive(name)), want) << name;
    }
}

TEST_F(WrittenArchives, ToolListsSizesAndNames) {
    auto tool = (test::buildDir() / "src/tool/lumo-tool").string();
    auto r = test::runCommand({tool, "zip-list", (*dir / "stored.zip").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Size in bytes, a tab, then the name. The last size is 11 because "utf8 " takes five bytes
    // and the two characters after it three each.
    EXPECT_EQ(r.out, "6\ta.txt\n0\tfolder/\n256\tfolder/b.bin\n0\tempty.txt\n11\t日本/名前.txt\n");

    auto mixed = test::runCommand({tool, "zip-list", (*dir / "mixed.zip").string()});
    EXPECT_EQ(mixed.out, "3\tfirst.txt\n256\tlast.bin\n");

    auto missing = test::runCommand({tool, "zip-list", (*dir / "none.zip").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, (*dir / "none.zip").string() + ": no such file\n");
}

// Hand-made archives for what no ordinary writer produces.
ZipBuilder threeEntries() {
    // The archive has 281 bytes: 110 for the local entries, 149 for the directory and 22 for the
    // end record. It is returned by value, so each test changes its own copy.
    ZipBuilder b;
    b.add("one", "1111");
    b.add("two", "22");
    b.add("three", "333");
    return b;
}

TEST(MiniZipBroken, TooShortOrWithoutEndRecord) {
    std::string record = threeEntries().build();
    // The end record is 22 bytes long when the archive comment is empty, as it is here.
    std::string tail = record.substr(record.size() - 22);
    // From four bytes on the signature is complete, and at 21 just the last byte is missing, yet
    // none of these may pass for a record.
    for (size_t n = 0; n < 22; ++n) {
        EXPECT_TRUE(MiniZip::read(tail.substr(0, n)).empty()) << n;
    }
    EXPECT_TRUE(MiniZip::read(std::string(100000, '\0')).empty());
    // The scan reaches 65535 bytes behind the last possible record position, not one more.
    EXPECT_EQ(MiniZip::read(record + std::string(65535, '\0')).size(), 3u);
    EXPECT_TRUE(MiniZip::read(record + std::string(65536, '\0')).empty());
}

TEST(MiniZipBroken, LastEndSignatureDecidesEvenInsideTheComment) {
    // Exactly 22 bytes, the size of a full end record. Its count and directory offset are zero, so
    // a reader that settles on it finds no entries.
    std::string fake = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    struct Case {
        const char* what;
        std::string comment;
        size_t expected;
    };
    ZipBuilder real = threeEntries();
    std::string realEnd = real.build().substr(real.build().size() - 22);
    std::vector<Case> cases = {
        {"false record with zero fields", fake, 0},
        {"false record followed by text", fake + "trailing text", 0},
        // A copy of the real record's fields points at the real directory.
        {"false record pointing at the directory", realEnd.substr(0, 20) + "\0\0", 3},
        // Less than 22 bytes before the end: never looked at.
        {"signature in the last 21 bytes", std::string("abc") + std::string("PK\x05\x06", 4), 3},
    };
    for (const auto& c : cases) {
        ZipBuilder b = threeEntries();
        // The comment is written behind the real end record, so a signature in it lies nearer to
        // the end of the archive.
        b.comment = c.comment;
        EXPECT_EQ(MiniZip::read(b.build()).size(), c.expected) << c.what;
    }
}

TEST(MiniZipBroken, EndRecordFieldsThatGiveNothing) {
    ZipBuilder b = threeEntries();
    // Overrides replace values in fields of fixed width, so each broken archive below is also this
    // long, 281 bytes. The offset length - 45 is 236 and leaves 45 bytes, one short of a central
    // header's 46.
    const std::int64_t length = static_cast<std::int64_t>(b.build().size());
    struct Case {
        const char* what;
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> directory;
    };
    for (const Case& c :
         {Case{"no entries", 0, std::nullopt}, Case{"directory at 0", std::nullopt, 0},
          Case{"directory at the end", std::nullopt, length},
          Case{"directory past the end", std::nullopt, 0xFFFFFFFF},
          Case{"no room for a header", std::nullopt, length - 45}}) {
        ZipBuilder broken = threeEntries();
        broken.endCount = c.count;
        broken.endDirectory = c.directory;
        EXPECT_TRUE(MiniZip::read(broken.build()).empty()) << c.what;
    }
}

TEST(MiniZipBroken, EntriesOutsideTheBufferAreLeftOutAlone) {
    struct Case {
        const char* what;
        std::function<void(ZipBuilder::Entry&)> breakIt;
    };
    std::vector<Case> cases = {
        {"size past the end", [](auto& e) { e.centralSize = 0xFFFFFFFF; }},
        {"local header past the end", [](auto& e) { e.localOffset = 0xFFFFFFF0; }},
        {"local header in the last 29 bytes", [](auto& e) { e.localOffset = -29; }},
        {"local lengths past the end", [](auto& e) { e.localNameLength = 0xFFFF; }},
        {"not stored", [](auto& e) { e.method = 8; }},
    };
    const Entries outer = {{"one", "1111"}, {"three", "333"}};
    for (const auto& c : cases) {
        ZipBuilder b = threeEntries();
        // The middle entry is damaged, so the result shows whether the entries on both sides
        // survive.
        c.breakIt(b.entries[1]);
        // A negative offset is this test's shorthand for a distance from the end. With 281 bytes,
        // -29 becomes 252, where one byte is missing for a local header's 30. Left unresolved it
        // would be written as 0xFFFFFFE3, far past the end, and miss this edge.
        if (b.entries[1].localOffset && *b.entries[1].localOffset < 0) {
            b.entries[1].localOffset =
                static_cast<std::int64_t>(b.build().size()) + *b.entries[1].localOffset;
        }
        EXPECT_EQ(readEntries(b.build()), outer) << c.what;
    }

    // Bytes that end exactly at the end of the buffer are taken; one byte more is not.
    ZipBuilder b = threeEntries();
    const std::string archive = b.build();
    // Entry 1 has its data at offset 70 of 281, so its size becomes 211 and takes in the third
    // entry, the directory and the end record.
    const std::int64_t toEnd = static_cast<std::int64_t>(archive.size()) - b.dataOffset(1);
    b.entries[1].centralSize = toEnd;
    // Built again because the changed size field lies within those 211 bytes, so the first archive
    // would not match what is read.
    const std::string patched = b.build();
    Entries exact = readEntries(patched);
    ASSERT_EQ(exact.size(), 3u);
    EXPECT_EQ(exact[1].second, patched.substr(b.dataOffset(1)));
    b.entries[1].centralSize = toEnd + 1;
    EXPECT_EQ(readEntries(b.build()), outer);
}

// Entries read before the walk stops are kept. Unlike a bad size or offset, a broken signature in
// the second header also costs the third entry, because the walk does not go on from there.
TEST(MiniZipBroken, WalkStopsAtTheEndOfWhatTheDirectoryHolds) {
    struct Case {
        const char* what;
        std::function<void(ZipBuilder&)> breakIt;
        Entries want;
    };
    Entries all = {{"one", "1111"}, {"two", "22"}, {"three", "333"}};
    std::vector<Case> cases = {
        // The end record follows the last header: no further header fits.
        {"more entries announced", [](auto& b) { b.endCount = 9; }, all},
        // With a long comment a header would fit, but the signature is not there.
        {"more entries announced, long comment",
         [](auto& b) {
             // After the last header 22 + 200 = 222 bytes follow, enough for a 46-byte header, so
             // here the signature check has to end the walk.
             b.endCount = 9;
             b.comment = std::string(200, 'c');
         },
         all},
        {"fewer entries announced", [](auto& b) { b.endCount = 2; }, {all[0], all[1]}},
        {"broken signature", [](auto& b) { b.entries[1].centralSignature = 0x02014b51; }, {all[0]}},
        {"name runs past the end",
         [](auto& b) { b.entries[2].centralNameLength = 0xFFFF; },
         {all[0], all[1]}},
        {"huge extra and comment lengths",
         [](auto& b) {
             // This entry's name still fits, so it is kept. The next header would start more than
             // 131070 bytes further on, past the end of the archive.
             b.entries[1].centralExtraLength = 0xFFFF;
             b.entries[1].centralCommentLength = 0xFFFF;
         },
         {all[0], all[1]}},
    };
    for (const auto& c : cases) {
        ZipBuilder b = threeEntries();
        c.breakIt(b);
        EXPECT_EQ(readEntries(b.build()), c.want) << c.what;
    }
}

TEST(MiniZipBroken, LocalLengthsDecideWhereBytesStart) {
    ZipBuilder b;
    b.add("name-in-directory", "payload");
    // The data starts at 30 + 1 + 37 = 68. With the directory's lengths it would be 30 + 17 + 4 =
    // 51, inside the local extra field, and "eeeeeee" would come back.
    b.entries[0].localName = "n";
    b.entries[0].localExtra = std::string(37, 'e');
    b.entries[0].centralExtra = std::string(4, 'E');
    b.add("second", "more");
    // The directory's shorter name would start the data 18 bytes too early, inside the local name.
    b.entries[1].localName = "a-much-longer-local-name";
    EXPECT_EQ(readEntries(b.build()),
              (Entries{{"name-in-directory", "payload"}, {"second", "more"}}));
}

TEST(MiniZipBroken, NamesThatAreNotUtf8BecomeEmpty) {
    struct Case {
        // A std::string because one case holds a NUL, which would end a C string.
        std::string name;
        bool valid;
    };
    std::vector<Case> cases = {
        {"plain.txt", true},
        {"\xF0\x9F\x98\x80.jpg", true}, // four-byte sequence
        {"\xEF\xBF\xBF", true},         // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
        {std::string("a\0b", 3), true}, // NUL is a character
        {"\xC0\xAF", false},            // overlong
        {"\xE0\x80\xAF", false},        // overlong
        {"\xED\xA0\x80", false},        // surrogate
        {"\xF4\x90\x80\x80", false},    // above U+10FFFF
        {"\xE6\x97", false},            // truncated
        {"\x80", false},                // stray continuation
        {"\xFF\xFE", false},
        {"ok\xC3", false}, // truncated at the very end
    };
    for (const auto& c : cases) {
        ZipBuilder b;
        b.add(c.name, "x");
        auto items = MiniZip::read(b.build());
        // A bad name does not cost the entry its place: it is still returned, with its name
        // emptied.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].name, c.valid ? c.name : "") << testing::PrintToString(c.name);
    }
}

} // namespace
