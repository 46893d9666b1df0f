/*
 * Reads the content identifier of a photo or movie, choosing the reader by the file's leading
 * bytes, and checks whether a still and a movie belong together.
 */
#include "LivePhotoValidation.h"

#include "MediaKind.h"
#include "media/image/StillMetadata.h"
#include "media/movie/MovieMetadata.h"
#include "platform/Text.h"

namespace lumo::LivePhotoValidation {

// Empty both for a file of neither kind and for one that carries no identifier.
std::optional<std::string> contentIdentifier(const std::filesystem::path& file) {
    auto kind = MediaKind::ofFile(file);
    if (kind.type == PhotoMediaType::image) {
        return StillMetadata::contentIdentifier(file);
    }
    if (kind.type == PhotoMediaType::video) {
        return MovieMetadata::contentIdentifier(file);
    }
    return std::nullopt;
}

// Stops at the first failure. The files go straight to the still and movie readers, so the order
// of the arguments matters.
Result<> checkPair(const std::filesystem::path& still, const std::filesystem::path& movie) {
    auto stillId = StillMetadata::contentIdentifier(still);
    if (!stillId) {
        return Error{tr("实况照片的静帧没有内容标识")};
    }
    auto movieId = MovieMetadata::contentIdentifier(movie);
    if (!movieId) {
        return Error{tr("实况照片的视频没有内容标识")};
    }
    if (*movieId != *stillId) {
        return Error{tr("实况照片的静帧与视频内容标识不一致")};
    }
    if (!MovieMetadata::stillImageTime(movie)) {
        return Error{tr("实况照片的视频缺少静帧时间轨道")};
    }
    return {};
}

} // namespace lumo::LivePhotoValidation
