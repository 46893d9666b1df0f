#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumo::Sha256 {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);
// Digest of a file's bytes, streamed; none when the file cannot be read.
std::optional<std::string> hexOfFile(const std::filesystem::path& file);

} // namespace lumo::Sha256
