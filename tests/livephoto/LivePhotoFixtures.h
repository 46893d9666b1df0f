#pragma once
// Stills, movies and archives for the Live Photo save tests, made with ffmpeg, our movie writer
// and Python's zipfile, and the independent readers' view of a saved pair.

#include "media/LocationPolicy.h"
#include "platform/Json.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumo::test::live {

// One frame of ffmpeg's test pattern as a JPEG of the given size ("320x240").
std::filesystem::path jpegStill(const std::filesystem::path& dir, const std::string& name,
                                const std::string& size);
// A one-second 320x240 H.264 movie without any Live Photo marks.
std::filesystem::path plainMovie(const std::filesystem::path& dir, const std::string& name);
// A camera-like movie: the identifier and the still-image-time track, by our movie writer.
std::filesystem::path liveMovie(const std::filesystem::path& dir, const std::string& name,
                                const std::string& id);
// A movie whose identifier is a movie-level item written by ffmpeg (no still-image-time track).
std::filesystem::path movieWithIdentifier(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& id);
// A zip archive of stored entries (name, file) in this order, written by Python's zipfile.
std::filesystem::path
storedZip(const std::filesystem::path& out,
          const std::vector<std::pair<std::string, std::filesystem::path>>& items);

// What a camera writes around its pictures, as the still fixtures carry it.
struct CameraTags {
    int orientation = 1;                          // EXIF orientation; 0 writes none
    std::string icc = "Lumo Wide Gamut Test";     // ICC profile description; empty writes none
    std::string captured = "2023:04:05 06:07:08"; // DateTimeOriginal
    std::string offset = "+09:00";                // OffsetTimeOriginal
};
// The file, re-written by exiftool with the tags above plus a place (GPS: 35.6586 N, 139.7454 E)
// and a camera (Make "Lumo Optics", Model "Bench One", LensModel "Bench Lens 26mm").
std::filesystem::path withCameraTags(const std::filesystem::path& still, const CameraTags& tags);

// exiftool's tags (-G1 -n, every group) of a file.
JsonValue stillTags(const std::filesystem::path& still);

// Expects a still re-encoded from one with these camera tags: it is width x height and shows
// upright without an orientation of its own, carries the ICC profile (by its description), the
// capture time and its offset, the camera, and the place unless place removes it.
void expectCarriedTags(const std::filesystem::path& still, const CameraTags& tags, int width,
                       int height, LocationPolicy place = LocationPolicy::keep);

// The still's maker-note identifier as exiftool reads it.
std::string exifStillIdentifier(const std::filesystem::path& still);
// True when exiftool's tags of a movie hold a still-image time.
bool hasStillImageTime(const JsonValue& exiftoolTags);

// Puts a file where the standard library folder goes (blocked), so that the shared photo library
// cannot be opened and is restricted, or takes it away again: the library's next use opens it.
void blockLibrary(bool blocked);

} // namespace lumo::test::live
