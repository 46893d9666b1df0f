#pragma once

#include "PhotoTypes.h"

#include <filesystem>
#include <string>

namespace lumo::MediaKind {

// What a file holds, told from its first bytes (not from its name): an image or a video format
// that photo applications read, with the usual extension for it.
struct Kind {
    PhotoMediaType type = PhotoMediaType::unknown;
    std::string extension; // lowercase, no dot; empty when unknown
};

Kind ofFile(const std::filesystem::path& file);
Kind ofBytes(const unsigned char* bytes, std::size_t size);

} // namespace lumo::MediaKind
