/*
 * Builds and reads the small big-endian metadata block that carries a content identifier, and
 * optionally a capture time, in a still. Writing goes from the inside out: the maker note is made
 * first, then becomes one value of the EXIF directory that forStill lays out behind a TIFF header.
 * Offsets are worked out before the bytes they point to exist, so the fixed sizes in the sums must
 * match what is written. Reading takes a bare maker note in either byte order and gives the
 * identifier back. No state is kept between calls.
 */
#include "media/image/StillExif.h"

#include "media/image/Exif.h"

#include <glib.h>

#include <cstring>

namespace lumo::StillExif {
namespace {

constexpr char appleSignature[] = "Apple iOS"; // followed by its NUL in the note
constexpr size_t appleHeaderSize = 14;         // signature, NUL, version 00 01, "MM"
constexpr uint16_t contentIdentifierTag = 0x0011;

// Appends to a vector it only borrows, so callers may also push bytes straight into that vector
// between calls. The high byte goes first: u16(0x927C) adds 92, then 7C.
struct BigEndianWriter {
    std::vector<uint8_t>& out;
    void u16(uint16_t v) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    void u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(v >> shift));
    }
    void bytes(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    // A 12-byte directory entry.
    void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueOrOffset) {
        u16(tag);
        u16(type);
        u32(count);
        u32(valueOrOffset);
    }
};

enum : uint16_t { typeAscii = 2, typeLong = 4, typeUndefined = 7 };

} // namespace

std::vector<uint8_t> appleMakerNote(std::string_view id) {
    std::vector<uint8_t> note;
    BigEndianWriter w{note};
    w.bytes(appleSignature, sizeof appleSignature); // with its NUL
    w.u16(1);
    w.bytes("MM", 2);
    // One entry; its text follows the directory. Offsets count from the start of the note.
    w.u16(1);
    // Header 14, entry count 2, one entry 12 and next-directory link 4 put the text at byte 32.
    uint32_t textOffset = uint32_t(appleHeaderSize + 2 + 12 + 4);
    // The count includes the terminating NUL, so a 36-character identifier gives 37.
    uint32_t count = uint32_t(id.size() + 1);
    // TIFF keeps a value of up to four bytes in the entry itself, where the offset would stand.
    // "abc" counts 4 with its NUL and goes inline, and the zeroed array supplies that NUL.
    if (count <= 4) {
        uint8_t inline4[4] = {};
        std::memcpy(inline4, id.data(), id.size());
        w.u16(contentIdentifierTag);
        w.u16(typeAscii);
        w.u32(count);
        w.bytes(inline4, 4);
        w.u32(0);
        return note;
    }
    w.entry(contentIdentifierTag, typeAscii, count, textOffset);
    w.u32(0); // no next directory
    w.bytes(id.data(), id.size());
    note.push_back(0);
    return note;
}

std::vector<uint8_t> forStill(std::optional<std::string_view> id,
                              const std::optional<Exif::CaptureTime>& captured) {
    struct Field {
        uint16_t tag;
        uint16_t type;
        std::vector<uint8_t> value;
    };
    auto ascii = [](const std::string& text) {
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        return v;
    };
    std::vector<Field> fields; // in ascending tag order, as the format asks
    fields.push_back({0x9000, typeUndefined, {'0', '2', '3', '2'}});
    if (captured && !captured->dateTime.empty()) {
        fields.push_back({0x9003, typeAscii, ascii(captured->dateTime)});
        if (!captured->offset.empty())
            fields.push_back({0x9011, typeAscii, ascii(captured->offset)});
        if (!captured->subSeconds.empty())
            fields.push_back({0x9291, typeAscii, ascii(captured->subSeconds)});
    }
    if (id)
        fields.push_back({0x927C, typeUndefined, appleMakerNote(*id)});
    // The version entry is always there, so a single field means there is neither a time nor an
    // identifier to store.
    if (fields.size() == 1)
        return {};

    std::vector<uint8_t> tiff;
    BigEndianWriter w{tiff};
    // The byte-order mark and the number 42 ('*') in big-endian form; the 8 after them places the
    // first directory right behind this header.
    w.bytes("MM\0*", 4);
    w.u32(8);
    // First image directory: only the pointer to the EXIF directory.
    constexpr uint32_t exifIfdOffset = 8 + 2 + 12 + 4;
    w.u16(1);
    w.entry(0x8769, typeLong, 1, exifIfdOffset);
    w.u32(0);
    // EXIF directory; values longer than four bytes follow it, each at an even offset.
    uint32_t valueOffset = exifIfdOffset + 2 + uint32_t(fields.size()) * 12 + 4;
    std::vector<uint8_t> values;
    w.u16(uint16_t(fields.size()));
    for (const auto& f : fields) {
        w.u16(f.tag);
        w.u16(f.type);
        w.u32(uint32_t(f.value.size()));
        if (f.value.size() <= 4) {
            uint8_t inline4[4] = {};
            std::memcpy(inline4, f.value.data(), f.value.size());
            w.bytes(inline4, 4);
            continue;
        }
        w.u32(valueOffset + uint32_t(values.size()));
        values.insert(values.end(), f.value.begin(), f.value.end());
        // The pad byte keeps the next value's offset even and is left out of the entry's count: a
        // 69-byte note is recorded as 69 but takes up 70.
        if (values.size() % 2)
            values.push_back(0);
    }
    w.u32(0);
    w.bytes(values.data(), values.size());
    return tiff;
}

std::vector<uint8_t> withContentIdentifier(std::string_view id) {
    return forStill(id, std::nullopt);
}

std::optional<std::string> contentIdentifierOfMakerNote(std::span<const uint8_t> note) {
    // The size test comes first because bytes 12 and 13 are read below. The comparison covers the
    // NUL too, so a longer name that merely begins the same is refused.
    if (note.size() < appleHeaderSize ||
        std::memcmp(note.data(), appleSignature, sizeof appleSignature) != 0)
        return std::nullopt;
    Exif::ByteOrder order;
    if (note[12] == 'M' && note[13] == 'M')
        order = Exif::ByteOrder::bigEndian;
    else if (note[12] == 'I' && note[13] == 'I')
        order = Exif::ByteOrder::littleEndian;
    else
        return std::nullopt;
    auto entries = Exif::readIfd(note, order, appleHeaderSize);
    if (!entries)
        return std::nullopt;
    for (const auto& e : *entries) {
        // An entry with the right tag but another type is passed over, and the search goes on.
        if (e.tag != contentIdentifierTag || (e.type != typeAscii && e.type != typeUndefined))
            continue;
        std::string text(e.value.begin(), e.value.end());
        // Cuts at the first NUL, which drops the terminator and whatever follows it.
        text.resize(std::strlen(text.c_str()));
        // An identifier is text: bytes that are not UTF-8 name no Live Photo.
        if (text.empty() || !g_utf8_validate(text.data(), gssize(text.size()), nullptr))
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

} // namespace lumo::StillExif
