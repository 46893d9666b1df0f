#pragma once

#include "Result.h"

#include <filesystem>

namespace lumo::FileCopy {

// Copies everything from src to dst (open descriptors, from their current offsets) and flushes
// dst to disk. The error's text is the system's reason.
Result<> copyContents(int src, int dst);

// Copies from to a new file to, never replacing anything: the bytes go to a hidden temporary file
// beside to, are flushed, and the file is renamed into place only when complete. Fails when to
// exists already or anything fails, leaving nothing behind; the error ("cannot copy <from> to
// <to>: <reason>") has the kind of its cause.
Result<> copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames without ever replacing an existing file. False with errno set (EEXIST when to exists).
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace lumo::FileCopy
