/*
 * Extracts the uncompressed entries of a zip archive held in memory, trusting no offset or length
 * it finds there. Reading goes backwards from the end of the buffer to the end record, from there
 * to the central directory, and through each directory header to the entry's local header and
 * data. Reader turns out-of-range fields into 0, while code that takes raw pointers checks the
 * range itself first. The summary is filled along the way, so a caller can tell skipped and
 * unreadable entries from a buffer that is no archive.
 */
#include "MiniZip.h"

#include <algorithm>

namespace lumo::MiniZip {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;     // "PK\5\6"
constexpr std::uint32_t kCentralSignature = 0x02014b50; // "PK\1\2"
// The sizes cover only the fixed part of each record; names, extra fields and comments follow it
// and are added separately.
constexpr std::int64_t kEndSize = 22;
constexpr std::int64_t kCentralSize = 46;
constexpr std::int64_t kLocalSize = 30;
// The largest value of the end record's 16-bit comment length, which bounds the backward search.
constexpr std::int64_t kMaxComment = 65535;

// Every offset is a signed 64-bit value, so sums of 16- and 32-bit fields cannot wrap; a field that
// does not lie wholly inside the buffer reads as 0.
class Reader {
public:
    // Keeps a view and no copy, so the buffer must outlive the Reader.
    explicit Reader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes), size_(static_cast<std::int64_t>(bytes.size())) {}

    std::int64_t size() const { return size_; }

    std::int64_t u16(std::int64_t at) const {
        if (at < 0 || at + 2 > size_) {
            return 0;
        }
        // Zip fields are little-endian: the bytes 34 12 read as 0x1234. Assembling them by hand
        // also works at unaligned offsets and on any host byte order.
        return std::int64_t(bytes_[at]) | std::int64_t(bytes_[at + 1]) << 8;
    }

    std::int64_t u32(std::int64_t at) const {
        if (at < 0 || at + 4 > size_) {
            return 0;
        }
        return u16(at) | u16(at + 2) << 16;
    }

    // Unlike u16 and u32 this does no range check; the caller must have shown that the bytes it
    // will use lie inside the buffer.
    const std::uint8_t* at(std::int64_t offset) const { return bytes_.data() + offset; }

private:
    std::span<const std::uint8_t> bytes_;
    std::int64_t size_;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::uint8_t* s, std::int64_t n) {
    std::int64_t i = 0;
    while (i < n) {
        std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        std::uint32_t lo = 0x80, hi = 0xBF; // bounds of the first continuation byte
        // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // After E0 a second byte below A0 would encode a value under U+0800, an overlong form;
            // after ED one above 9F would land in the surrogates.
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F ends at
            // U+10FFFF.
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // Has to come before the continuation bytes are read: with n = 2, the bytes E2 82 give 0 +
        // 2 >= 2 and are refused without touching s[2].
        if (i + extra >= n) {
            return false; // truncated sequence
        }
        if (s[i + 1] < lo || s[i + 1] > hi) {
            return false;
        }
        for (int k = 2; k <= extra; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

} // namespace

std::vector<ZipItem> read(std::span<const std::uint8_t> archive, ZipReadSummary* summary) {
    std::vector<ZipItem> items;
    ZipReadSummary ignored;
    // Falls back to a local summary so that the code below can write to it without testing for
    // null.
    ZipReadSummary& seenHere = summary ? *summary : ignored;
    // Clears what an earlier read may have left, so every early return reports a fresh result.
    seenHere = {};
    Reader r(archive);
    const std::int64_t length = r.size();
    if (length < kEndSize) {
        return items;
    }

    // The end record is the last signature within reach of the largest comment; a signature
    // inside the comment itself wins if it comes later.
    std::int64_t end = -1;
    // For a 100000-byte buffer p runs from 99978 down to 34443. last is fixed from the starting p,
    // before the loop lowers it.
    for (std::int64_t p = length - kEndSize, last = std::max<std::int64_t>(0, p - kMaxComment);
         p >= last; --p) {
        if (r.u32(p) == kEndSignature) {
            end = p;
            break;
        }
    }
    if (end < 0) {
        return items;
    }

    const std::int64_t count = r.u16(end + 10);
    const std::int64_t directory = r.u32(end + 16);
    if (count == 0) {
        seenHere.isArchive = true; // an empty archive
        return items;
    }
    if (directory == 0 || directory >= length || count == 0 || directory + kCentralSize > length) {
        return items;
    }

    std::int64_t header = directory;
    for (std::int64_t seen = 0;;) {
        if (r.u32(header) != kCentralSignature) {
            break;
        }
        const std::int64_t method = r.u16(header + 10);
        const std::int64_t size = r.u32(header + 20);
        const std::int64_t nameLength = r.u16(header + 28);
        const std::int64_t extraLength = r.u16(header + 30);
        const std::int64_t commentLength = r.u16(header + 32);
        const std::int64_t local = r.u32(header + 42);
        // The name is read through a raw pointer further down, so it has to fit in the buffer
        // before the entry is even counted.
        if (header + kCentralSize + nameLength > length) {
            break;
        }
        seenHere.isArchive = true;
        seenHere.entries++;
        seenHere.compressed += method != 0;
        // An entry counts as seen even if its data turns out not to fit; callers can notice the
        // loss by comparing entries with the number of items.
        if (method == 0 && local + kLocalSize <= length) {
            // The local header's own lengths decide where the bytes start.
            const std::int64_t start = local + kLocalSize + r.u16(local + 26) + r.u16(local + 28);
            // With a local header at 0, a 5-byte name, no extra field and 10 bytes of data, start
            // is 35 and stop is 45.
            const std::int64_t stop = start + size;
            if (stop <= length) {
                ZipItem item;
                const std::uint8_t* name = r.at(header + kCentralSize);
                // A name that is not valid UTF-8 stays empty, but the entry's data is still
                // returned.
                if (isValidUtf8(name, nameLength)) {
                    item.name.assign(reinterpret_cast<const char*>(name),
                                     static_cast<size_t>(nameLength));
                }
                item.data.assign(r.at(start), r.at(stop));
                items.push_back(std::move(item));
            }
        }
        if (++seen >= count) {
            break;
        }
        // The next header follows the three variable parts: with a 5-byte name and nothing else
        // the step is 51. It is positive in any case, so the walk moves forward.
        header += kCentralSize + nameLength + extraLength + commentLength;
        if (header + kCentralSize > length) {
            break;
        }
    }
    return items;
}

std::vector<ZipItem> read(std::string_view archive, ZipReadSummary* summary) {
    return read(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(archive.data()),
                                              archive.size()),
                summary);
}

} // namespace lumo::MiniZip
