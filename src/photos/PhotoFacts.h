#pragma once

#include "PhotoTypes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::PhotoFacts {

// What the library index knows of one file, read from its header only (a still's EXIF, a
// movie's 'moov'), never from its pixels or samples.
struct Facts {
    PhotoMediaType type = PhotoMediaType::unknown;
    // When it was taken, milliseconds since 1970 UTC; none when the file does not say.
    std::optional<std::int64_t> captureTime;
    // A movie's length.
    std::int64_t durationMs = 0;
    // The Live Photo content identifier (a still's maker note, a movie's metadata); empty: none.
    std::string contentIdentifier;
    // One file that holds both a still and its movie (a motion photo): a Live asset on its own.
    bool holdsMotion = false;
};

// True for names whose extension is one of the stills and movies the library indexes.
bool indexable(std::string_view fileName);

// The facts of a file; type unknown when it is not a still or a movie that the library reads.
Facts read(const std::filesystem::path& file);

// Further kinds of still (a motion photo, say) come with their own reader: the first reader that
// recognises a file gives its facts, before the built-in ones are tried. Register readers before
// the library is first used; any thread may then read.
using Reader = std::function<std::optional<Facts>(const std::filesystem::path& file)>;
void addReader(Reader reader);

// "YYYY:MM:DD HH:MM:SS" with an optional "+hh:mm" offset and sub-second digits, as EXIF records a
// capture, in milliseconds since 1970 UTC; a time without an offset is local time.
std::optional<std::int64_t> exifTime(std::string_view dateTime, std::string_view offset,
                                     std::string_view subSeconds);

} // namespace lumo::PhotoFacts
