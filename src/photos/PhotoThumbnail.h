#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <memory>
#include <string>

namespace lumo::PhotoThumbnail {

// The sizes of the freedesktop thumbnail cache that Lumo shares with file managers.
enum class Size : int { normal = 128, large = 256 };

// Where the cache keeps the thumbnail of file: $XDG_CACHE_HOME/thumbnails/normal or large, named
// by the MD5 digest of the file's URI.
std::filesystem::path cachePath(const std::filesystem::path& file, Size size);

using Pixbuf = std::shared_ptr<GdkPixbuf>;

// The thumbnail of a still or a movie, at most size pixels on its longer side and upright: the
// cache's own when it is there and current (its Thumb::URI and Thumb::MTime are the file's), else
// made from the file and put into the cache, where file managers find it too. A file that cannot
// be made into one gets Lumo's failure mark in the cache and is not tried again until it changes.
// None for such a file. Reads, decodes and writes files: on a worker.
Pixbuf load(const std::filesystem::path& file, Size size);

} // namespace lumo::PhotoThumbnail
