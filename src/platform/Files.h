#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::Files {

// Replaces path whole: the bytes go to a temporary file in the same directory, which is flushed to
// disk and renamed over path (then the directory is flushed), so readers see the old file or the
// new one, never a mix. Creates missing parent directories. False on any failure, leaving path as
// it was.
bool writeAtomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or none when it cannot be read. maxBytes bounds what is read: a larger file gives
// none.
std::optional<std::string> read(const std::filesystem::path& path,
                                std::uintmax_t maxBytes = std::uintmax_t(1) << 32);

// Writes all of data to the open descriptor, retrying short and interrupted writes. False on the
// first error.
bool writeAll(int fd, const void* data, std::size_t size);

// Flushes a directory's entries (after a rename or a new file) to disk.
bool syncDirectory(const std::filesystem::path& dir);

} // namespace lumo::Files
