/*
 * Pulls the EXIF block out of an encoded image and reads single fields from it. fromImage
 * recognises the container by its leading bytes and returns a copy of the block that starts at the
 * TIFF byte order mark. The field readers take that block and parse it anew on each call, through
 * header, readIfd and find. TIFF offsets count from the start of the block, so any "Exif" prefix
 * must be gone by then. Entry values and the maker note are views into the block, which has to
 * outlive them.
 */
#include "media/image/Exif.h"

#include "media/image/HeifSupport.h"

#include <cstring>
#include <memory>

namespace lumo::Exif {
namespace {

uint16_t read16(const uint8_t* p, ByteOrder order) {
    return order == ByteOrder::bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
uint32_t read32(const uint8_t* p, ByteOrder order) {
    return order == ByteOrder::bigEndian
               ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool startsWith(std::span<const uint8_t> data, const char* prefix, size_t n) {
    return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

// A TIFF block begins with its byte order mark and the number 42.
std::optional<std::vector<uint8_t>> tiffBlock(std::span<const uint8_t> data) {
    // The prefix is optional here, because JPEG segments carry it while other containers may hold
    // the bare TIFF block.
    if (startsWith(data, "Exif\0\0", 6))
        data = data.subspan(6);
    if (!startsWith(data, "MM\0*", 4) && !startsWith(data, "II*\0", 4))
        return std::nullopt;
    return std::vector<uint8_t>(data.begin(), data.end());
}

std::optional<std::vector<uint8_t>> fromJpeg(std::span<const uint8_t> d) {
    size_t pos = 2;
    while (pos + 4 <= d.size()) {
        if (d[pos] != 0xFF)
            return std::nullopt;
        uint8_t marker = d[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        // Markers without a length field: reading one would take the following marker for a size.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) // image data starts: no metadata after it
            return std::nullopt;
        size_t length = size_t(d[pos + 2]) << 8 | d[pos + 3];
        if (length < 2 || pos + 2 + length > d.size())
            return std::nullopt;
        auto payload = d.subspan(pos + 4, length - 2);
        // APP1 also carries XMP, so the marker alone is not enough; segments without the prefix
        // are passed over. The first one with it decides the result, even when its TIFF header is
        // invalid.
        if (marker == 0xE1 && startsWith(payload, "Exif\0\0", 6))
            return tiffBlock(payload);
        pos += 2 + length;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> fromPng(std::span<const uint8_t> d) {
    size_t pos = 8;
    while (pos + 12 <= d.size()) {
        uint32_t length = read32(&d[pos], ByteOrder::bigEndian);
        if (length > d.size() - pos - 12)
            return std::nullopt;
        auto type = d.subspan(pos + 4, 4);
        if (std::memcmp(type.data(), "eXIf", 4) == 0)
            return tiffBlock(d.subspan(pos + 8, length));
        // The walk continues past IDAT, since PNG allows eXIf after the image data.
        if (std::memcmp(type.data(), "IEND", 4) == 0)
            return std::nullopt;
        pos += 12 + size_t(length);
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> fromWebp(std::span<const uint8_t> d) {
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        uint32_t length = read32(&d[pos + 4], ByteOrder::littleEndian);
        if (length > d.size() - pos - 8)
            return std::nullopt;
        if (std::memcmp(&d[pos], "EXIF", 4) == 0)
            return tiffBlock(d.subspan(pos + 8, length));
        // The pad byte after an odd-sized chunk is not part of its length, so it is added here to
        // land on the next chunk.
        pos += 8 + size_t(length) + (length & 1);
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> fromHeif(std::span<const uint8_t> d) {
    auto primary = heif::primary(d);
    if (!primary)
        return std::nullopt;
    const heif::Handle& handle = primary->second;
    int count = heif_image_handle_get_number_of_metadata_blocks(handle.get(), "Exif");
    if (count <= 0)
        return std::nullopt;
    std::vector<heif_item_id> ids(count);
    heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", ids.data(), count);
    for (heif_item_id id : ids) {
        size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
        // The offset field takes four bytes. This check also keeps size - 4 below from wrapping
        // around.
        if (size < 4)
            continue;
        std::vector<uint8_t> item(size);
        if (heif_image_handle_get_metadata(handle.get(), id, item.data()).code != heif_error_Ok)
            continue;
        // The item starts with the offset of the TIFF header from the end of that field.
        uint32_t offset = read32(item.data(), ByteOrder::bigEndian);
        // An offset of 6 puts the TIFF header at byte 10 of the item, just behind a six-byte
        // "Exif" prefix.
        if (offset > size - 4)
            continue;
        // A block that is no TIFF does not end the search; the next ID is tried.
        if (auto tiff = tiffBlock(std::span(item).subspan(4 + offset)))
            return tiff;
    }
    return std::nullopt;
}

// When a tag occurs twice, the first entry wins.
std::optional<IfdEntry> find(const std::vector<IfdEntry>& entries, uint16_t tag) {
    for (const auto& e : entries)
        if (e.tag == tag)
            return e;
    return std::nullopt;
}

// Bytes per value of a TIFF field type; 0 marks an unknown type, whose extent cannot be worked
// out.
size_t typeSize(uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
        return 2; // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
        return 4; // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
        return 8; // RATIONAL, SRATIONAL, DOUBLE
    default:
        return 0;
    }
}

} // namespace

std::optional<std::vector<uint8_t>> fromImage(std::span<const uint8_t> d) {
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return fromJpeg(d);
    if (startsWith(d, "\x89PNG\r\n\x1a\n", 8))
        return fromPng(d);
    if (d.size() >= 12 && startsWith(d, "RIFF", 4) && std::memcmp(&d[8], "WEBP", 4) == 0)
        return fromWebp(d);
    // "ftyp" opens other ISO media files too, so fromHeif still has to find a primary picture.
    if (d.size() >= 12 && std::memcmp(&d[4], "ftyp", 4) == 0)
        return fromHeif(d);
    return std::nullopt;
}

std::optional<std::vector<IfdEntry>> readIfd(std::span<const uint8_t> block, ByteOrder order,
                                             uint32_t ifdOffset) {
    // Testing the offset first keeps the subtraction from wrapping; the two bytes are the entry
    // count.
    if (ifdOffset > block.size() || block.size() - ifdOffset < 2)
        return std::nullopt;
    uint16_t count = read16(&block[ifdOffset], order);
    // Entries take 12 bytes each, so 38 bytes after the count hold at most 3. A directory claiming
    // more is refused whole, not read in part.
    if ((block.size() - ifdOffset - 2) / 12 < count)
        return std::nullopt;
    std::vector<IfdEntry> entries;
    entries.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = &block[ifdOffset + 2 + size_t(i) * 12];
        IfdEntry entry{read16(e, order), read16(e + 2, order), read32(e + 4, order), {}};
        size_t unit = typeSize(entry.type);
        // An entry of unknown type is skipped, so the rest of the directory stays readable.
        if (unit == 0)
            continue;
        // Needs 64 bits: 536,870,912 RATIONALs of 8 bytes make 2^32, which would wrap to 0 in 32
        // bits and pass as an inline value.
        uint64_t bytes = uint64_t(unit) * entry.count;
        // Up to four bytes sit in the entry itself, otherwise the field holds an offset. Two
        // SHORTs (4 bytes) are inline, one RATIONAL (8 bytes) is not.
        if (bytes <= 4) {
            entry.value = std::span(e + 8, size_t(bytes));
        } else {
            uint32_t offset = read32(e + 8, order);
            // A value reaching outside the block drops this entry alone.
            if (offset > block.size() || block.size() - offset < bytes)
                continue;
            entry.value = block.subspan(offset, size_t(bytes));
        }
        entries.push_back(entry);
    }
    return entries;
}

// Gives the first value of an unsigned integer entry. readIfd sized the value from type and count,
// so a count above 0 guarantees the bytes read here.
std::optional<uint32_t> integerValue(const IfdEntry& e, ByteOrder order) {
    if (e.count == 0)
        return std::nullopt;
    switch (e.type) {
    case 1:
        return e.value[0];
    case 3:
        return read16(e.value.data(), order);
    case 4:
    case 13:
        return read32(e.value.data(), order);
    default:
        return std::nullopt;
    }
}

namespace {
struct Header {
    ByteOrder order;
    std::vector<IfdEntry> ifd0;
};
// Eight bytes hold the byte order mark, the number 42 and the offset of the first directory. That
// order applies to each later read, so it is returned with the entries.
std::optional<Header> header(std::span<const uint8_t> tiff) {
    if (tiff.size() < 8)
        return std::nullopt;
    ByteOrder order;
    if (std::memcmp(tiff.data(), "MM\0*", 4) == 0)
        order = ByteOrder::bigEndian;
    else if (std::memcmp(tiff.data(), "II*\0", 4) == 0)
        order = ByteOrder::littleEndian;
    else
        return std::nullopt;
    auto ifd0 = readIfd(tiff, order, read32(&tiff[4], order));
    if (!ifd0)
        return std::nullopt;
    return Header{order, std::move(*ifd0)};
}
} // namespace

std::optional<int> orientation(std::span<const uint8_t> tiff) {
    auto h = header(tiff);
    if (!h)
        return std::nullopt;
    auto entry = find(h->ifd0, 0x0112);
    if (!entry)
        return std::nullopt;
    auto value = integerValue(*entry, h->order);
    // EXIF defines orientations 1 to 8; another value counts as absent.
    if (!value || *value < 1 || *value > 8)
        return std::nullopt;
    return int(*value);
}

namespace {
// Tag 0x8769 in the first directory points to the EXIF directory, where capture times and the
// maker note are stored.
std::optional<std::vector<IfdEntry>> exifDirectory(std::span<const uint8_t> tiff) {
    auto h = header(tiff);
    if (!h)
        return std::nullopt;
    auto pointer = find(h->ifd0, 0x8769);
    if (!pointer)
        return std::nullopt;
    auto offset = integerValue(*pointer, h->order);
    if (!offset)
        return std::nullopt;
    return readIfd(tiff, h->order, *offset);
}

// An ASCII entry's text up to its first NUL.
std::string text(const std::vector<IfdEntry>& entries, uint16_t tag) {
    auto e = find(entries, tag);
    if (!e || e->type != 2)
        return {};
    std::string s(e->value.begin(), e->value.end());
    // The field may lack its NUL, but c_str() supplies one, so strlen stays within the string.
    // "abc", NUL, "xy" becomes "abc".
    s.resize(std::strlen(s.c_str()));
    // A field filled with spaces ends up empty and so reads as missing.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}
} // namespace

std::optional<CaptureTime> captureTime(std::span<const uint8_t> tiff) {
    auto exifIfd = exifDirectory(tiff);
    if (!exifIfd)
        return std::nullopt;
    // The tags are DateTimeOriginal, OffsetTimeOriginal and SubSecTimeOriginal. The last two may
    // be empty; without the first there is no capture time.
    CaptureTime t{text(*exifIfd, 0x9003), text(*exifIfd, 0x9011), text(*exifIfd, 0x9291)};
    if (t.dateTime.empty())
        return std::nullopt;
    return t;
}

std::optional<std::span<const uint8_t>> makerNote(std::span<const uint8_t> tiff) {
    auto exifIfd = exifDirectory(tiff);
    if (!exifIfd)
        return std::nullopt;
    auto note = find(*exifIfd, 0x927C);
    if (!note)
        return std::nullopt;
    // The span points into tiff, not into the local entry list, so it remains valid after return
    // for as long as the caller keeps the block.
    return note->value;
}

} // namespace lumo::Exif
