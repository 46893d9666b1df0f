#pragma once
// Readers for the Live Photo marks of a QuickTime movie: the movie-level content identifier and
// the still-image-time sample of a timed metadata track. They read the movie's header and, for the
// still-image time, the metadata samples; no video data is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::MovieMetadata {

inline constexpr std::string_view contentIdentifierKey = "com.apple.quicktime.content.identifier";
inline constexpr std::string_view stillImageTimeKey = "com.apple.quicktime.still-image-time";
inline constexpr std::string_view creationDateKey = "com.apple.quicktime.creationdate";
inline constexpr std::string_view locationKey = "com.apple.quicktime.location.ISO6709";

// The text of the movie-level item "com.apple.quicktime.content.identifier" ('mdta' keys in
// moov/meta, else in moov/udta/meta). None when the movie has no such item, when its value is not
// UTF-8 text, or when the text is empty.
std::optional<std::string> contentIdentifier(const std::filesystem::path& movie);

struct StillImageTime {
    std::int64_t value = 0;     // the sample's value (cameras write -1, other writers 0)
    std::int64_t time = 0;      // when the sample is shown, on the movie timeline
    std::int64_t duration = 0;  // how long it lasts
    std::int32_t timeScale = 1; // units of time and duration (the movie's time scale)
    std::uint32_t trackId = 0;  // the metadata track that holds it

    double seconds() const { return double(time) / double(timeScale); }
    double durationSeconds() const { return double(duration) / double(timeScale); }
};

// The first sample of a 'mebx' timed metadata track that holds a value under the key
// "mdta/com.apple.quicktime.still-image-time", with its time after the track's edit list. None
// when the movie has no such sample.
std::optional<StillImageTime> stillImageTime(const std::filesystem::path& movie);

} // namespace lumo::MovieMetadata
