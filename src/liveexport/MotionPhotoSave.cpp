/*
 * Chains one asynchronous save: the movie is given its metadata, a worker builds a single
 * JPEG-plus-MP4 file from it and the cover, and that file goes to the photo library as a plain
 * still. Each stage starts only when the one before it has succeeded, and the first failure ends
 * the chain with its reason, except that trouble copying the source's metadata is only logged.
 * Stages hand over through files in the scratch folder, whose names derive from the cover's base
 * name.
 */
#include "liveexport/MotionPhotoSave.h"

#include "livephoto/LivePhotoExport.h"
#include "media/image/ImageDecoder.h"
#include "media/image/MotionPhoto.h"
#include "media/image/PhotoMetadata.h"
#include "media/movie/Mp4Remux.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"

#include <cmath>

namespace lumo::MotionPhotoSave {
namespace fs = std::filesystem;

namespace {

using Completion = std::function<void(Result<fs::path>)>;

// For outcomes reached on a worker: the call is queued, not made here. completion must be
// callable, as it is not checked for null.
void deliver(const Completion& completion, Result<fs::path> outcome) {
    MainQueue::async([completion, outcome = std::move(outcome)] { completion(outcome); });
}

// jpeg with what the source says of its taking. The cover alone is kept when the source cannot be
// read: the motion photo is still worth having.
std::string withCaptureFacts(std::string jpeg, const std::string& base,
                             const LivePhotoExport::StillOptions& still) {
    if (!still.metadataFrom) {
        return jpeg;
    }
    const fs::path scratch = LivePhotoExport::tempURL(base + ".cover.jpg");
    // Starts as a copy, so a failed write, carry-over or read-back each falls through to the cover
    // as it came in.
    std::string out = jpeg;
    if (auto written = Files::writeAtomically(scratch, jpeg); !written) {
        Log::warning("motion photo cover: %@", written.error());
    } else if (auto carried =
                   PhotoMetadata::carryOver(*still.metadataFrom, scratch, still.location);
               !carried) {
        Log::warning("motion photo cover without its source's facts: %@", carried.error());
    } else if (auto read = Files::read(scratch)) {
        out = std::move(*read);
    }
    std::error_code ec;
    fs::remove(scratch, ec);
    return out;
}

// The motion photo file in the scratch folder; on a worker.
Result<fs::path> compose(const fs::path& cover, const std::string& base, const fs::path& movie,
                         std::int64_t presentationTimestampUs,
                         const LivePhotoExport::StillOptions& stillOptions) {
    auto still = Files::read(cover);
    if (!still) {
        return Error{tr("封面读不出来")};
    }
    std::string jpeg = std::move(*still);
    // A view into jpeg, not a copy: the assign below invalidates it, so it must not be used after
    // that.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                        jpeg.size());
    auto info = ImageDecoder::info(bytes);
    // The bytes decide, not the file's extension. A cover whose header cannot be read also goes to
    // the converter, which has the last word.
    if (!info || info->format != ImageFormat::Jpeg) {
        auto converted = LivePhotoExport::asJpeg(bytes, 92);
        if (!converted) {
            return Error{tr("封面读不出来")};
        }
        jpeg.assign(converted->begin(), converted->end());
    }
    // Follows the conversion, so that the scratch .jpg written there holds JPEG data.
    jpeg = withCaptureFacts(std::move(jpeg), base, stillOptions);
    const fs::path mp4 = LivePhotoExport::tempURL(base + ".MP.mp4");
    if (auto remuxed = Mp4Remux::videoAndSound(movie, mp4); !remuxed) {
        return Error{remuxed.error()};
    }
    auto video = Files::read(mp4);
    std::error_code ec;
    // Removed before the read is checked, so a failed read leaves no MP4 behind.
    fs::remove(mp4, ec);
    if (!video) {
        return Error{video.error()};
    }
    auto composed = MotionPhoto::compose(jpeg, *video, presentationTimestampUs);
    if (!composed) {
        return Error{composed.error()};
    }
    const fs::path out = LivePhotoExport::tempURL(base + ".MP.jpg");
    if (auto written = Files::writeAtomically(out, *composed); !written) {
        return Error{written.error()};
    }
    return out;
}

} // namespace

void save(const fs::path& cover, const std::string& coverName, const fs::path& movie,
          const LivePhotoMovie::LiveMovieOptions& options,
          const LivePhotoExport::StillOptions& still, Completion completion) {
    const std::string base(FileNames::withoutExtension(coverName));
    // Seconds to whole microseconds, rounded: 1.5 gives 1500000. Without a still time, -1 is
    // handed to MotionPhoto::compose.
    const std::int64_t pts =
        options.stillTime ? std::int64_t(std::llround(*options.stillTime * 1e6)) : -1;
    // The identifier marks nothing here: a motion photo has no pair to bind.
    LivePhotoMovie::addMetadata(
        movie, Uuid::random(),
        [cover, base, pts, still, completion](Result<fs::path> wrapped) {
            if (!wrapped) {
                completion(Error{wrapped.error()});
                return;
            }
            WorkerPool::async([cover, base, pts, still, completion, movie = *wrapped] {
                Result<fs::path> file = compose(cover, base, movie, pts, still);
                std::error_code ec;
                // The composed file already holds the movie's bytes, so the wrapped movie can go
                // whether or not composing succeeded.
                fs::remove(movie, ec);
                if (!file) {
                    deliver(completion, std::move(file));
                    return;
                }
                LivePhotoExport::saveStill(
                    *file, [completion](const Result<fs::path>& stored, const std::string&) {
                        // Called directly, since saveStill already answers on the main queue; its
                        // note is empty and is dropped.
                        completion(stored);
                    });
            });
        },
        options);
}

} // namespace lumo::MotionPhotoSave
