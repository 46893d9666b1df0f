#include "LivePhotoValidation.h"

#include "MediaKind.h"
#include "livephoto/StillMetadata.h"

namespace lumo::LivePhotoValidation {
namespace {

// What a movie carries for pairing. The movie-side readers are not in the build yet: until they
// are, a movie reports nothing and the movie half of the check is left out.
struct MovieMarks {
    bool readable = false;
    std::optional<std::string> identifier;
    bool hasStillImageTime = false;
};

MovieMarks movieMarks(const std::filesystem::path& movie) {
    (void)movie;
    return {};
}

} // namespace

std::optional<std::string> contentIdentifier(const std::filesystem::path& file) {
    auto kind = MediaKind::ofFile(file);
    if (kind.type == PhotoMediaType::image) {
        return StillMetadata::contentIdentifier(file);
    }
    if (kind.type == PhotoMediaType::video) {
        return movieMarks(file).identifier;
    }
    return std::nullopt;
}

std::optional<std::string> pairProblem(const std::filesystem::path& still,
                                       const std::filesystem::path& movie) {
    auto stillId = StillMetadata::contentIdentifier(still);
    if (!stillId) {
        return "实况照片的静帧没有内容标识";
    }
    MovieMarks marks = movieMarks(movie);
    if (!marks.readable) {
        return std::nullopt;
    }
    if (!marks.identifier) {
        return "实况照片的视频没有内容标识";
    }
    if (*marks.identifier != *stillId) {
        return "实况照片的静帧与视频内容标识不一致";
    }
    if (!marks.hasStillImageTime) {
        return "实况照片的视频缺少静帧时间轨道";
    }
    return std::nullopt;
}

} // namespace lumo::LivePhotoValidation
