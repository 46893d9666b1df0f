#include "LivePhotoMovie.h"

#include "QuickTimeWriter.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Uuid.h"
#include "platform/media/MovieAsset.h"
#include "platform/media/MovieExportSession.h"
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
    fs::path output = freshTemporary("lumo-live-norm-");
    auto session = MovieExportSession::create(video, ExportPreset::highestQuality);
    if (!session) {
        completion(std::nullopt);
        return;
    }
    VideoComposition composition;
    composition.renderWidth = geometry->renderWidth;
    composition.renderHeight = geometry->renderHeight;
    composition.transform = geometry->frameTransform;
    composition.frameRate = renderFrameRate;
    composition.duration = asset->duration;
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

void addMetadata(const fs::path& video, const std::string& identifier, Completion completion) {
    std::shared_ptr<MovieSampleReader> reader = MovieSampleReader::openFirstVideoTrack(video);
    if (!reader) {
        completion(std::nullopt);
        return;
    }
    fs::path output = freshTemporary("lumo-live-wrap-");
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
    std::shared_ptr<QuickTimeWriter> writer = QuickTimeWriter::create(output, std::move(track));
    if (!writer) {
        completion(std::nullopt);
        return;
    }
    writer->setContentIdentifier(identifier);
    // Half the video track, not the movie: a longer sound track must not move the still moment
    // past the last picture.
    writer->setStillImageTimeAtMiddle(0, MediaTime{1, renderFrameRate});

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

void wrap(const fs::path& video, const std::string& identifier, SizeF targetSize,
          Completion completion) {
    normalize(video, targetSize, [identifier, completion](std::optional<fs::path> movie) {
        if (!movie) {
            completion(std::nullopt);
            return;
        }
        addMetadata(*movie, identifier, completion);
    });
}

} // namespace lumo::LivePhotoMovie
