#include "Base64.h"

#include <array>

namespace lumo::Base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto table = makeTable();

// Decoding tables: the six bits of a character already moved to their place in a group's 24 bits,
// or a flag bit above them for a character outside the alphabet, so that a group of four costs
// four loads, three ors and one test.
constexpr std::uint32_t invalid = 0x01000000;
constexpr std::array<std::uint32_t, 256> makeShifted(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = table[c] < 0 ? invalid : std::uint32_t(table[c]) << shift;
    }
    return t;
}
constexpr auto d0 = makeShifted(18);
constexpr auto d1 = makeShifted(12);
constexpr auto d2 = makeShifted(6);
constexpr auto d3 = makeShifted(0);

bool inAlphabet(char c) {
    return c == '=' || table[static_cast<unsigned char>(c)] >= 0;
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    if (size_t rest = bytes.size() - i; rest) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) {
            v |= bytes[i + 1] << 8;
        }
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Strict decoding into out (bytes or a text), resized to the decoded length.
template <class Bytes> bool decodeStrictInto(std::string_view text, Bytes& out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    out.resize(text.size() / 4 * 3 - padding);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    // Whole groups of four, the last one (which may hold padding) aside: one check per group.
    size_t groups = text.size() / 4;
    size_t full = padding ? groups - 1 : groups;
    std::uint32_t bad = 0;
    for (size_t g = 0; g < full; ++g, in += 4, o += 3) {
        std::uint32_t v = d0[in[0]] | d1[in[1]] | d2[in[2]] | d3[in[3]];
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (bad & invalid) {
        return false;
    }
    if (padding) {
        int a = table[in[0]], b = table[in[1]];
        int c = padding == 1 ? table[in[2]] : 0;
        if ((a | b | c) < 0) {
            return false;
        }
        // Bits left over from the last group must be zero in canonical base64; decoders commonly
        // accept them anyway, and so do we.
        std::uint32_t v =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (padding == 1) {
            o[1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!decodeStrictInto(text, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> decodeStrictAsText(std::string_view text) {
    std::string out;
    if (!decodeStrictInto(text, out)) {
        return std::nullopt;
    }
    return out;
}

bool decodeLenientInto(std::string_view text, std::vector<std::uint8_t>& out) {
    // Most texts have nothing to skip: decode them as they stand.
    if (decodeStrictInto(text, out)) {
        return true;
    }
    size_t first = 0;
    while (first < text.size() && inAlphabet(text[first])) {
        ++first;
    }
    if (first == text.size()) {
        return false; // nothing to skip, and not valid as it stands
    }
    std::string kept(text.substr(0, first));
    kept.reserve(text.size());
    for (char c : text.substr(first)) {
        if (inAlphabet(c)) {
            kept.push_back(c);
        }
    }
    // Padding in the middle (two encodings joined) is not valid base64 either way.
    return decodeStrictInto(kept, out);
}

std::optional<std::vector<std::uint8_t>> decodeLenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!decodeLenientInto(text, out)) {
        return std::nullopt;
    }
    return out;
}

} // namespace lumo::Base64
