#pragma once

#include "photos/PhotoCatalog.h"

#include <filesystem>
#include <string>
#include <vector>

namespace lumo::test {

// count different PNG images (ffmpeg's test pattern, one frame each) named prefix01.png, ...
std::vector<std::filesystem::path> makeImages(const std::filesystem::path& dir, int count,
                                              const std::string& prefix = "img",
                                              const std::string& size = "320x240");
// A short H.264 movie.
std::filesystem::path makeMovie(const std::filesystem::path& dir, const std::string& name);

// A movie carrying the content identifier as a movie-level item (written by ffmpeg, so without a
// still-image-time track).
std::filesystem::path makeMovieWithIdentifier(const std::filesystem::path& dir,
                                              const std::string& name, const std::string& id);
// A Live Photo movie: the identifier and the still-image-time track (written by the Live Photo
// movie writer).
std::filesystem::path makeLiveMovie(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& id);
// A HEIC still carrying the content identifier in its maker note.
std::filesystem::path makeStillWithIdentifier(const std::filesystem::path& dir,
                                              const std::string& name, const std::string& id);

// Everything the library promises about its state on disk: every resource's file is there with
// the recorded size and one of the given digests, the folder holds nothing but those files, and
// no reservation is left. Returns the problems found (empty when consistent).
std::vector<std::string> libraryProblems(const PhotoCatalog::Location& location,
                                         const std::vector<std::string>& allowedDigests);

// Number of assets in the catalog file, read directly.
int assetCount(const PhotoCatalog::Location& location);

// A library of its own: "Pictures/Lumo" and the catalog in a new folder, "Pictures" indexed.
PhotoCatalog::Location freshLocation();

} // namespace lumo::test
