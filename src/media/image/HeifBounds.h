#pragma once

// What decoding a HEIF file's primary image would allocate, read from the container and the coded
// streams themselves before any decoding. The sizes a file declares ('ispe', a grid's output
// size) are only claims: the HEVC or AV1 stream codes its own size, which is what a decoder
// allocates, so each coded stream is read and held to its claim.

#include <cstdint>
#include <optional>
#include <span>

namespace lumo::heif {

// The pixels that decoding the primary image (its tiles when it is a grid, its alpha plane when
// withAlpha) allocates: every coded picture at its coded size, and a grid's canvas. None when
// the file is damaged, when a coded size exceeds what the item declares (beyond the padding to
// whole coding blocks), or when an item is coded in a way whose size cannot be read beforehand.
std::optional<std::int64_t> decodedPixels(std::span<const std::uint8_t> file, bool withAlpha);

} // namespace lumo::heif
