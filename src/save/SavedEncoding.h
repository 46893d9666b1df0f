#pragma once

#include "SavedMetadata.h"
#include "platform/Result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumo::SavedEncoding {

// The formats the shell encodes for the page, which streams a lossless picture and names the
// format it wants in "begin" (the web view encodes neither).
enum class Format { webp, heic };

// "image/webp" and "image/heic"; none for any other type.
std::optional<Format> fromMime(std::string_view mime);

struct Request {
    Format format = Format::webp;
    // 0...100, as the page's quality slider.
    int quality = 90;
    // The opened photo whose metadata the saved one keeps (none: nothing is carried over).
    std::filesystem::path source;
    SavedMetadata::Options metadata;
};

// The streamed picture (a PNG or a JPEG, decoded whole) encoded as asked, with its source's
// metadata as SavedMetadata::carryOver keeps it (a HEIC takes the EXIF data and the colour
// profile as it is encoded), in a new file beside it named as it with the format's extension
// (numbered when that name is taken). The streamed file goes once the new one is whole; on a
// failure it stays and the new one is not made. Metadata that cannot be kept is logged, not a
// failure. Blocks: on a worker.
Result<std::filesystem::path> reencode(const std::filesystem::path& streamed,
                                       const Request& request);

} // namespace lumo::SavedEncoding
