#pragma once

#include "Result.h"

#include <filesystem>

namespace lumo::FileCopy {

// Copies everything from src to dst (open descriptors, from their current offsets) and flushes
// dst to disk. The error's text is the system's reason.
Result<> copyContents(int src, int dst);

// Copies from to a new file to through a FileWriter, never replacing anything: flushed, and
// renamed into place only when complete. Fails when to exists already (kind invalid) or anything
// fails, leaving nothing behind; the error is the system's reason with the kind of its cause.
Result<> copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames without ever replacing an existing file. False with errno set (EEXIST when to exists).
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace lumo::FileCopy
