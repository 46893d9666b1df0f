#pragma once

#include "Result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumo::Files {

// Replaces path whole through a FileWriter (flushed), so readers see the old file or the new one,
// never a mix. Creates missing parent directories. On failure path is as it was and the error
// ("cannot write <path>: <reason>") has the kind of its cause.
Result<> writeAtomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file. maxBytes bounds what is read: a larger file is an invalid error.
Result<std::string> read(const std::filesystem::path& path,
                         std::uintmax_t maxBytes = std::uintmax_t(1) << 32);

// Writes all of data to the open descriptor, retrying short and interrupted writes. The first
// error ends it (its text is the system's reason).
Result<> writeAll(int fd, const void* data, std::size_t size);

// Flushes a directory's entries (after a rename or a new file) to disk.
bool syncDirectory(const std::filesystem::path& dir);

} // namespace lumo::Files
