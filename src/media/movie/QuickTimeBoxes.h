#pragma once
// Building and walking QuickTime boxes (atoms): a 32-bit big-endian size, a four-character type,
// then the payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::QuickTime {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// Big-endian bytes with nested boxes whose sizes are filled in when they end.
class BoxBuilder {
public:
    void u8(std::uint8_t v) { bytes_.push_back(char(v)); }
    void u16(std::uint16_t v);
    void u24(std::uint32_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void bytes(std::string_view b) { bytes_.append(b); }
    void zeros(std::size_t n) { bytes_.append(n, '\0'); }
    // Version and flags of a full box.
    void versionFlags(std::uint8_t version, std::uint32_t flags) {
        u8(version);
        u24(flags);
    }

    // Starts a box and returns the position that end() needs.
    std::size_t begin(std::uint32_t type);
    void end(std::size_t start);
    // Overwrites four bytes written earlier (a count known only later).
    void patchU32(std::size_t at, std::uint32_t v);

    std::size_t size() const { return bytes_.size(); }
    const std::string& data() const { return bytes_; }

private:
    std::string bytes_;
};

struct Box {
    std::uint32_t type = 0;
    std::string_view payload;
};

// Reads big-endian values; a read past the end sets ok to false and yields 0.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : data_(data) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string_view bytes(std::size_t n);
    void skip(std::size_t n);
    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    std::string_view rest() const { return ok_ ? data_.substr(pos_) : std::string_view(); }
    bool ok() const { return ok_; }

private:
    bool need(std::size_t n);
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The boxes laid end to end in payload. A box whose size overruns the payload ends the list.
std::vector<Box> children(std::string_view payload);
// The first child of the given type.
std::optional<Box> child(std::string_view payload, std::uint32_t type);
// Follows a path of types through nested plain containers ("trak", "mdia", ...).
std::optional<Box> descend(std::string_view payload, std::initializer_list<std::uint32_t> path);

} // namespace lumo::QuickTime
