#include "LivePhotoMovie.h"

#include "QuickTimeWriter.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Uuid.h"
#include "platform/media/MovieAsset.h"
#include "platform/media/MovieExportSession.h"
#include "platform/media/MovieMetadata.h"
#include "platform/media/MovieSampleReader.h"

#include <glib.h>
#include <pthread.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <thread>

namespace lumo::LivePhotoMovie {
namespace {

namespace fs = std::filesystem;

constexpr double maxRenderSide = 1440;
constexpr double sameAspect = 0.02;
constexpr int renderFrameRate = 30;

// A fresh path in the temporary directory; whatever is there is removed first.
fs::path freshTemporary(const char* prefix) {
    fs::path path = Paths::temporary() / (std::string(prefix) + Uuid::random() + ".mov");
    std::error_code ec;
    fs::remove(path, ec);
    return path;
}

// Renders the first video track through the geometry into "lumo-live-norm-<UUID>.mov" (H.264 at
// high quality, 30 frames per second); completion as for normalize.
void render(const fs::path& video, const NormalizeGeometry& geometry, MediaTime duration,
            Completion completion) {
    fs::path output = freshTemporary("lumo-live-norm-");
    auto session = MovieExportSession::create(video, ExportPreset::highestQuality);
    if (!session) {
        completion(std::nullopt);
        return;
    }
    VideoComposition composition;
    composition.renderWidth = geometry.renderWidth;
    composition.renderHeight = geometry.renderHeight;
    composition.transform = geometry.frameTransform;
    composition.frameRate = renderFrameRate;
    composition.duration = duration;
    session->setVideoComposition(composition);
    session->exportAsynchronously(
        output, [output, completion](MovieExportSession::Status status,
                                     const std::optional<std::string>& error) {
            if (status == MovieExportSession::Status::completed && !error) {
                completion(output);
            } else {
                completion(std::nullopt);
            }
        });
}

// The geometry of a re-encoding in the source's own shown shape: turned upright, scaled down to at
// most 1440 on the longer side, nothing cropped.
std::optional<NormalizeGeometry> sameShapeGeometry(SizeF naturalSize,
                                                   const AffineTransform& preferredTransform) {
    RectF shown = preferredTransform.apply(RectF{0, 0, naturalSize.width, naturalSize.height});
    const double dw = std::fabs(shown.width), dh = std::fabs(shown.height);
    if (!(dw > 0) || !(dh > 0) || !std::isfinite(dw) || !std::isfinite(dh)) {
        return std::nullopt;
    }
    NormalizeGeometry g;
    g.reframe = true;
    g.scale = std::fmin(1.0, maxRenderSide / std::fmax(dw, dh));
    g.renderWidth = int(std::max(1.0, std::round(dw * g.scale)));
    g.renderHeight = int(std::max(1.0, std::round(dh * g.scale)));
    AffineTransform t1 = preferredTransform.then(AffineTransform::scale(g.scale, g.scale));
    RectF r = t1.apply(RectF{0, 0, naturalSize.width, naturalSize.height});
    g.frameTransform = t1.then(AffineTransform::translation(-r.minX(), -r.minY()));
    return g;
}

// Re-encodes video in its own shape, for samples that cannot be copied into a Live Photo movie
// (a codec other than H.264 and HEVC, Annex B streams, times that cannot be kept).
void reencode(const fs::path& video, Completion completion) {
    auto asset = MovieAsset::load(video);
    const MovieTrackInfo* track = asset ? asset->firstTrack(MediaKind::video) : nullptr;
    auto geometry =
        track ? sameShapeGeometry(track->naturalSize, track->preferredTransform) : std::nullopt;
    if (!geometry) {
        completion(std::nullopt);
        return;
    }
    render(video, *geometry, asset->duration, completion);
}

} // namespace

std::optional<NormalizeGeometry>
normalizeGeometry(SizeF naturalSize, const AffineTransform& preferredTransform, SizeF targetSize) {
    RectF display = preferredTransform.apply(RectF{0, 0, naturalSize.width, naturalSize.height});
    double dw = display.width, dh = display.height;
    if (dw == 0 || dh == 0 || std::isnan(dw) || std::isnan(dh)) {
        return std::nullopt;
    }
    dw = std::fabs(dw);
    dh = std::fabs(dh);
    if (!(targetSize.width > 0) || !(targetSize.height > 0) || !std::isfinite(dw) ||
        !std::isfinite(dh)) {
        return std::nullopt;
    }
    const double a = targetSize.width / targetSize.height;
    const double s = dw / dh;
    double W, H;
    if (a < s) {
        H = std::fmin(dh, maxRenderSide);
        W = std::round(a * H);
    } else {
        W = std::fmin(dw, maxRenderSide);
        H = std::round(W / a);
    }
    NormalizeGeometry g;
    if (std::fabs(a - s) < sameAspect) {
        return g;
    }
    g.reframe = true;
    g.renderWidth = int(W);
    g.renderHeight = int(H);
    g.scale = std::fmax(W / dw, H / dh);
    AffineTransform t1 = preferredTransform.then(AffineTransform::scale(g.scale, g.scale));
    RectF r = t1.apply(RectF{0, 0, naturalSize.width, naturalSize.height});
    g.frameTransform = t1.then(AffineTransform::translation((W - r.width) * 0.5 - r.minX(),
                                                            (H - r.height) * 0.5 - r.minY()));
    return g;
}

void normalize(const fs::path& video, SizeF targetSize, Completion completion) {
    auto asset = MovieAsset::load(video);
    const MovieTrackInfo* track = asset ? asset->firstTrack(MediaKind::video) : nullptr;
    if (!track) {
        completion(std::nullopt);
        return;
    }
    auto geometry = normalizeGeometry(track->naturalSize, track->preferredTransform, targetSize);
    if (!geometry) {
        completion(std::nullopt);
        return;
    }
    if (!geometry->reframe) {
        completion(video);
        return;
    }
    render(video, *geometry, asset->duration, completion);
}

namespace {

// Copies the first video track's samples of video into a new QuickTime movie at output, with the
// marks that mark() sets on the writer. completion on the main queue once the copy has started,
// else synchronously.
void copyVideo(const fs::path& video, const fs::path& output,
               const std::function<void(QuickTimeWriter&)>& mark, Completion completion) {
    std::shared_ptr<MovieSampleReader> reader = MovieSampleReader::openFirstVideoTrack(video);
    if (!reader) {
        completion(std::nullopt);
        return;
    }
    const VideoSampleFormat& format = reader->format();
    auto entry = QuickTimeWriter::videoSampleEntry(format);
    if (!entry) {
        completion(std::nullopt);
        return;
    }
    QuickTimeVideoTrack track;
    track.sampleEntry = std::move(*entry);
    track.timeScale = format.timeScale;
    double sar =
        format.sampleAspectNum > 0 ? double(format.sampleAspectNum) / format.sampleAspectDen : 1.0;
    track.size = {format.width * sar, double(format.height)};
    // The source's orientation travels with the samples; after re-framing it is the identity.
    track.matrix = format.preferredTransform;
    std::error_code ec;
    fs::remove(output, ec);
    std::shared_ptr<QuickTimeWriter> writer = QuickTimeWriter::create(output, std::move(track));
    if (!writer) {
        completion(std::nullopt);
        return;
    }
    mark(*writer);

    // The copy runs on its own thread; the result is ready as soon as the copy ends, so nothing
    // needs to poll for it.
    std::thread([reader, writer, output, completion] {
        pthread_setname_np(pthread_self(), "lumo.live.movie");
        bool failed = false;
        std::size_t copied = 0;
        CompressedSample sample;
        while (reader->next(sample)) {
            if (!writer->appendVideoSample(sample)) {
                failed = true;
                break;
            }
            ++copied;
        }
        // A read error, or a track without a single sample, is no movie.
        if (reader->status() != MovieSampleReader::Status::completed || copied == 0) {
            failed = true;
        }
        std::optional<fs::path> result;
        if (failed) {
            writer->cancel();
        } else if (writer->finish()) {
            result = output;
        }
        MainQueue::async([completion, result] { completion(result); });
    }).detach();
}

} // namespace

void addMetadata(const fs::path& video, const std::string& identifier, Completion completion) {
    copyVideo(
        video, freshTemporary("lumo-live-wrap-"),
        [identifier](QuickTimeWriter& writer) {
            writer.setContentIdentifier(identifier);
            // Half the video track, not the movie: a longer sound track must not move the still
            // moment past the last picture.
            writer.setStillImageTimeAtMiddle(0, MediaTime{1, renderFrameRate});
        },
        completion);
}

void copyKeepingMarks(const fs::path& video, const fs::path& output, Completion completion) {
    auto still = MovieMetadata::stillImageTime(video);
    if (!still) {
        completion(std::nullopt);
        return;
    }
    auto identifier = MovieMetadata::contentIdentifier(video);
    copyVideo(
        video, output,
        [still = *still, identifier](QuickTimeWriter& writer) {
            if (identifier) {
                writer.setContentIdentifier(*identifier);
            }
            writer.setStillImageTime(std::int8_t(still.value),
                                     MediaTime{still.time, still.timeScale},
                                     MediaTime{still.duration, still.timeScale});
        },
        completion);
}

void wrap(const fs::path& video, const std::string& identifier, SizeF targetSize,
          Completion completion) {
    normalize(video, targetSize, [video, identifier, completion](std::optional<fs::path> movie) {
        if (!movie) {
            completion(std::nullopt);
            return;
        }
        if (*movie != video) {
            addMetadata(*movie, identifier, completion);
            return;
        }
        // The source itself: its samples are copied when they can be, else it is re-encoded in
        // its own shape, so the outcome does not depend on whether the still's shape differs.
        addMetadata(video, identifier,
                    [video, identifier, completion](std::optional<fs::path> copied) {
                        if (copied) {
                            completion(copied);
                            return;
                        }
                        reencode(video, [identifier, completion](std::optional<fs::path> encoded) {
                            if (!encoded) {
                                completion(std::nullopt);
                                return;
                            }
                            addMetadata(*encoded, identifier, completion);
                        });
                    });
    });
}

} // namespace lumo::LivePhotoMovie
