#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::Base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict: every character must be in the alphabet, the length a multiple of four, padding only at
// the end. Anything else gives none.
std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text);
// The same, the bytes in a string (HTTP bodies travel as strings): no copy from a vector.
std::optional<std::string> decodeStrictAsText(std::string_view text);

// Lenient: characters outside the alphabet (line breaks, spaces, anything else) are skipped first;
// what remains must then decode strictly.
std::optional<std::vector<std::uint8_t>> decodeLenient(std::string_view text);
// The same into out, whose storage is reused (a stream's chunks decode into one buffer): false,
// with out's contents unspecified, when the text does not decode.
bool decodeLenientInto(std::string_view text, std::vector<std::uint8_t>& out);

} // namespace lumo::Base64
