#pragma once

#include <filesystem>

namespace lumo::FileCopy {

// Copies everything from src to dst (open descriptors, from their current offsets) and flushes
// dst to disk.
bool copyContents(int src, int dst);

// Copies from to a new file to, never replacing anything: the bytes go to a hidden temporary file
// beside to, are flushed, and the file is renamed into place only when complete. False when to
// exists already or anything fails (nothing is left behind then).
bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames without ever replacing an existing file.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace lumo::FileCopy
