/*
 * Checks that the content identifier in an Apple maker note can be read from a JPEG on disk, from
 * bytes in memory and from the bare note. On the way in, StillExif puts the identifier into an
 * Exif block, which a fixture helper wraps into a JPEG; StillMetadata then takes it out again. So
 * that writer and reader cannot merely agree with each other, exiftool reads one file too, and a
 * little-endian note is built here by hand. The other tests feed in files without a usable
 * identifier and notes that are cut or altered.
 */
#include "media/image/StillMetadata.h"
#include "TestSupport.h"
#include "media/image/ImageFixtures.h"
#include "media/image/StillExif.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::test;

namespace {
const std::string kId = "1F0C2F4B-6F1D-4C59-9C4E-8C8F4C2E7A11";

std::string exiftoolTag(const std::filesystem::path& file) {
    // Debian 12's exiftool names entry 17 MediaGroupUUID; later versions ContentIdentifier.
    auto r = runCommand({"exiftool", "-ee", "-G1", "-s", "-Apple:MediaGroupUUID",
                         "-Apple:ContentIdentifier", file.string()});
    return r.out;
}

// A little-endian Apple maker note, as some writers produce, holding text at entry 17.
std::vector<uint8_t> littleEndianNote(const std::string& text) {
    std::vector<uint8_t> note = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0, 0, 1, 'I', 'I'};
    // The count includes the closing zero byte. The offset is taken from the start of the note: 14
    // bytes of header, 2 for the number of entries, 12 for the one entry and 4 for the link to the
    // next directory, so the text starts at 32.
    uint32_t count = uint32_t(text.size() + 1), offset = 14 + 2 + 12 + 4;
    // One entry, tag 17 (0x11), type 2 (ASCII), each as a little-endian 16-bit number.
    note.insert(note.end(), {1, 0, 0x11, 0, 2, 0});
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            note.push_back(uint8_t(v >> (8 * i)));
    };
    u32(count);
    if (count <= 4) { // the value sits in the entry itself
        std::string padded = text;
        padded.resize(4, '\0');
        note.insert(note.end(), padded.begin(), padded.end());
        u32(0);
        return note;
    }
    u32(offset);
    u32(0);
    note.insert(note.end(), text.begin(), text.end());
    note.push_back(0);
    return note;
}
} // namespace

TEST(StillMetadata, ReadsTheIdentifierOfAJpegMakerNote) {
    auto jpeg = withExifSegment(quadrantsJpeg(64, 48), StillExif::withContentIdentifier(kId));
    auto dir = makeTempDir();
    writeFile(dir / "still.jpg", jpeg);
    EXPECT_EQ(StillMetadata::contentIdentifier(dir / "still.jpg"), kId);
    // The independent reader finds the same entry in the same place.
    EXPECT_NE(exiftoolTag(dir / "still.jpg").find(kId), std::string::npos)
        << exiftoolTag(dir / "still.jpg");
}

// The lengths sit around the four-byte limit: ABC with its zero byte just fits inside the entry,
// while ABCD needs five bytes and moves behind the directory.
TEST(StillMetadata, ReadsTheMakerNoteOfEitherByteOrderAndEveryLength) {
    for (std::string id : {kId, std::string("A"), std::string("ABC"), std::string("ABCD")}) {
        SCOPED_TRACE(id);
        auto note = StillExif::appleMakerNote(id);
        EXPECT_EQ(StillExif::contentIdentifierOfMakerNote(note), id);
        EXPECT_EQ(StillExif::contentIdentifierOfMakerNote(littleEndianNote(id)), id);
    }
}

TEST(StillMetadata, AnswersNoneWithoutAnIdentifier) {
    auto dir = makeTempDir();
    auto plain = quadrantsJpeg(32, 32);
    auto noNote = withExifSegment(plain, orientationTiff(1));
    auto emptyId = withExifSegment(plain, StillExif::withContentIdentifier(""));
    auto bytesId =
        withExifSegment(plain, StillExif::withContentIdentifier("\xC3\x28\xFF-not-text"));
    auto otherMaker = StillExif::withContentIdentifier(kId);
    // Same structure, another maker's signature.
    auto sig = std::search(otherMaker.begin(), otherMaker.end(), "Apple iOS", "Apple iOS" + 9);
    ASSERT_NE(sig, otherMaker.end());
    // Nine bytes replace nine, so nothing after them moves and the offsets still hold.
    std::copy_n("Other iOS", 9, sig);
    auto cases = {plain,
                  noNote,
                  emptyId,
                  bytesId,
                  withExifSegment(plain, otherMaker),
                  std::vector<uint8_t>{},
                  std::vector<uint8_t>(100, 0xFF)};
    int i = 0;
    for (const auto& file : cases) {
        SCOPED_TRACE(i++);
        EXPECT_FALSE(StillMetadata::contentIdentifier(std::span<const uint8_t>(file)));
    }
    EXPECT_FALSE(StillMetadata::contentIdentifier(dir / "missing.jpg"));
}

TEST(StillMetadata, DamagedMakerNotesAreAnsweredSafely) {
    auto note = StillExif::appleMakerNote(kId);
    for (size_t n = 0; n < note.size(); ++n) {
        std::span<const uint8_t> cut(note.data(), n);
        // A value that does not fit in the note is not read at all, not read short.
        EXPECT_FALSE(StillExif::contentIdentifierOfMakerNote(cut)) << n;
    }
    for (size_t i = 0; i < note.size(); ++i) {
        auto bad = note;
        // One byte is damaged at a time, in a fresh copy. The result is ignored because the call
        // only has to return, whatever it makes of the change.
        bad[i] ^= 0xA5;
        (void)StillExif::contentIdentifierOfMakerNote(bad);
    }
}
