#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::Exif {

// The TIFF structure of an image's EXIF data (starting with "II*\0" or "MM\0*"), found in a JPEG
// APP1 segment, a PNG eXIf chunk, a WebP EXIF chunk or the Exif item of a HEIF image's primary
// picture. None when the image carries no EXIF data or its container cannot be read.
std::optional<std::vector<uint8_t>> fromImage(std::span<const uint8_t> encoded);

// One entry of an image file directory. value covers count elements of the entry's type, whether
// they sit inside the entry or at an offset.
struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::span<const uint8_t> value;
};

// How a TIFF block's numbers are stored: "MM" big-endian, "II" little-endian.
enum class ByteOrder { bigEndian, littleEndian };

// The entries of the directory at ifdOffset inside block, whose value offsets count from the start
// of block. Entries whose value lies outside block are left out; none when the directory itself
// does not fit.
std::optional<std::vector<IfdEntry>> readIfd(std::span<const uint8_t> block, ByteOrder order,
                                             uint32_t ifdOffset);

// An unsigned integer value (types BYTE, SHORT, LONG) of an entry, first element.
std::optional<uint32_t> integerValue(const IfdEntry& entry, ByteOrder order);

// The Orientation tag (1...8) of the first image directory.
std::optional<int> orientation(std::span<const uint8_t> tiff);

// When the picture was taken, as the EXIF directory records it: DateTimeOriginal
// ("YYYY:MM:DD HH:MM:SS"), and when present OffsetTimeOriginal ("+08:00") and SubSecTimeOriginal.
struct CaptureTime {
    std::string dateTime;
    std::string offset;
    std::string subSeconds;
};
// None when the EXIF directory has no (or an empty) DateTimeOriginal.
std::optional<CaptureTime> captureTime(std::span<const uint8_t> tiff);

// The MakerNote (tag 0x927C of the EXIF directory) bytes, a view into tiff.
std::optional<std::span<const uint8_t>> makerNote(std::span<const uint8_t> tiff);

} // namespace lumo::Exif
