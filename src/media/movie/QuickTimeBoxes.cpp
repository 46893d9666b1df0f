/*
 * Serializes and parses big-endian QuickTime boxes in memory. BoxBuilder appends to one string,
 * reserving a size field in begin and filling it in end, so boxes nest by pairing those calls.
 * ByteReader advances through a view and remembers the first failed read. children uses it to
 * split a payload, and child and descend search the result; their payloads are views into the
 * caller's bytes, which must outlive them.
 */
#include "QuickTimeBoxes.h"

namespace lumo::QuickTime {

void BoxBuilder::u16(std::uint16_t v) {
    u8(std::uint8_t(v >> 8));
    u8(std::uint8_t(v));
}

// The top byte of v is dropped: 0x01020304 is written as 02 03 04.
void BoxBuilder::u24(std::uint32_t v) {
    u8(std::uint8_t(v >> 16));
    u16(std::uint16_t(v));
}

void BoxBuilder::u32(std::uint32_t v) {
    u16(std::uint16_t(v >> 16));
    u16(std::uint16_t(v));
}

void BoxBuilder::u64(std::uint64_t v) {
    u32(std::uint32_t(v >> 32));
    u32(std::uint32_t(v));
}

std::size_t BoxBuilder::begin(std::uint32_t type) {
    std::size_t start = bytes_.size();
    u32(0);
    u32(type);
    // An offset stays valid when bytes_ reallocates, unlike a pointer.
    return start;
}

void BoxBuilder::end(std::size_t start) {
    // The size counts the 8-byte header: a box begun at 20 with 12 payload bytes ends at 40 and
    // gets 20.
    patchU32(start, std::uint32_t(bytes_.size() - start));
}

void BoxBuilder::patchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        bytes_[at + i] = char(v >> (24 - 8 * i));
    }
}

bool ByteReader::need(std::size_t n) {
    // Since pos_ never passes the end, subtracting cannot wrap, whereas pos_ + n could for a huge
    // n. Once ok_ is false, each later read fails too.
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

std::uint8_t ByteReader::u8() {
    if (!need(1)) {
        return 0;
    }
    return std::uint8_t(data_[pos_++]);
}

std::uint16_t ByteReader::u16() {
    // The high half is read in its own statement because the operands of | have no fixed
    // evaluation order.
    std::uint16_t hi = u8();
    return std::uint16_t(hi << 8 | u8());
}

std::uint32_t ByteReader::u32() {
    std::uint32_t hi = u16();
    return hi << 16 | u16();
}

std::uint64_t ByteReader::u64() {
    std::uint64_t hi = u32();
    return hi << 32 | u32();
}

std::string_view ByteReader::bytes(std::size_t n) {
    if (!need(n)) {
        return {};
    }
    auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

void ByteReader::skip(std::size_t n) {
    if (need(n)) {
        pos_ += n;
    }
}

std::vector<Box> children(std::string_view payload) {
    std::vector<Box> out;
    ByteReader r(payload);
    while (r.remaining() >= 8) {
        std::uint64_t size = r.u32();
        std::uint32_t type = r.u32();
        std::uint64_t header = 8;
        // Size 1 means a 64-bit size follows the type, and size 0 means the box runs to the end of
        // the payload.
        if (size == 1) {
            size = r.u64();
            header = 16;
        } else if (size == 0) {
            size = header + r.remaining();
        }
        // Checking size against header first keeps the subtraction from wrapping, as a size of 4
        // would.
        if (!r.ok() || size < header || size - header > r.remaining()) {
            break;
        }
        out.push_back({type, r.bytes(std::size_t(size - header))});
    }
    return out;
}

std::optional<Box> child(std::string_view payload, std::uint32_t type) {
    for (auto& b : children(payload)) {
        if (b.type == type) {
            return b;
        }
    }
    return std::nullopt;
}

// Each type is sought only among the direct children of the box found before it; an empty path
// yields nothing.
std::optional<Box> descend(std::string_view payload, std::initializer_list<std::uint32_t> path) {
    std::optional<Box> at;
    std::string_view in = payload;
    for (std::uint32_t type : path) {
        at = child(in, type);
        if (!at) {
            return std::nullopt;
        }
        in = at->payload;
    }
    return at;
}

} // namespace lumo::QuickTime
