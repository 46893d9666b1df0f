#include "LivePhotoMovie.h"

#include "media/movie/MovieAsset.h"
#include "media/movie/MovieExportSession.h"
#include "media/movie/MovieMetadata.h"
#include "media/movie/MovieSampleReader.h"
#include "media/movie/QuickTimeWriter.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"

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
// Video and sound are interleaved in runs of this many seconds, so that playing reads forward.
constexpr double interleaveSeconds = 0.5;

// A fresh path in the temporary directory; whatever is there is removed first.
fs::path freshTemporary(const char* prefix) {
    fs::path path = Paths::temporary() / (std::string(prefix) + Uuid::random() + ".mov");
    std::error_code ec;
    fs::remove(path, ec);
    return path;
}

// The steps below pass their outcome on to a Next, on whatever thread they end; only the public
// calls hop to the main queue.
using Next = std::function<void(Result<fs::path>)>;

// The public completion, delivered on the main queue.
Next onMainQueue(Completion completion) {
    return [completion = std::move(completion)](Result<fs::path> movie) {
        MainQueue::async([completion, movie = std::move(movie)] { completion(movie); });
    };
}

// Renders the first video track through the geometry into "lumo-live-norm-<UUID>.mov" (H.264 at
// high quality, 30 frames per second); next on the calling sequence, or at once.
void render(const fs::path& video, const NormalizeGeometry& geometry, MediaTime duration,
            Next next) {
    fs::path output = freshTemporary("lumo-live-norm-");
    auto session = MovieExportSession::create(video, ExportPreset::highestQuality);
    if (!session) {
        next(Error{
            tr("系统不支持 %@ 导出", std::string(exportPresetName(ExportPreset::highestQuality)))});
        return;
    }
    VideoComposition composition;
    composition.renderWidth = geometry.renderWidth;
    composition.renderHeight = geometry.renderHeight;
    composition.transform = geometry.frameTransform;
    composition.frameRate = renderFrameRate;
    composition.duration = duration;
    session->setVideoComposition(composition);
    session->exportAsynchronously(output, [output, next](const Result<>& exported) {
        if (exported) {
            next(output);
        } else {
            next(exported.failure());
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
void reencode(const fs::path& video, Next next) {
    auto asset = MovieAsset::load(video);
    const MovieTrackInfo* track = asset ? asset->firstTrack(MediaKind::video) : nullptr;
    auto geometry =
        track ? sameShapeGeometry(track->naturalSize, track->preferredTransform) : std::nullopt;
    if (!geometry) {
        next(Error{tr("影片里没有可重新编码的视频轨道")});
        return;
    }
    render(video, *geometry, asset->duration, std::move(next));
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

namespace {

void normalizeSteps(const fs::path& video, SizeF targetSize, Next next) {
    auto asset = MovieAsset::load(video);
    const MovieTrackInfo* track = asset ? asset->firstTrack(MediaKind::video) : nullptr;
    if (!track) {
        next(Error{tr("影片里没有视频轨道")});
        return;
    }
    auto geometry = normalizeGeometry(track->naturalSize, track->preferredTransform, targetSize);
    if (!geometry) {
        next(Error{tr("影片或静帧的画面尺寸无效")});
        return;
    }
    if (!geometry->reframe) {
        next(video);
        return;
    }
    render(video, *geometry, asset->duration, std::move(next));
}

// Where sound comes from: the first sound track of a movie, and the part of it to carry (all of
// it when duration is 0), moved to start at the movie's start.
struct SoundSource {
    fs::path movie;
    double start = 0;
    double duration = 0;
};

// The first sound track of video, set up on writer; none when there is none or its codec cannot
// be carried, in which case the movie goes without sound.
std::shared_ptr<MovieSampleReader> openSound(const fs::path& video, QuickTimeWriter& writer) {
    std::shared_ptr<MovieSampleReader> sound = MovieSampleReader::openFirstAudioTrack(video);
    if (!sound) {
        return nullptr;
    }
    const AudioSampleFormat& format = sound->audioFormat();
    auto entry = QuickTimeWriter::audioSampleEntry(format);
    if (!entry || !writer.setAudioTrack({std::move(*entry), format.timeScale})) {
        Log::message("Live Photo movie: sound left out: codec %@ cannot be copied", format.codec);
        return nullptr;
    }
    return sound;
}

// The next sound sample inside the window [from, until) (in the sound's time scale; until 0: no
// end), its times moved back by from; false at the end of the window or of the track. Without a
// window (both 0) every sample comes as it is, priming samples before zero included.
bool nextSound(MovieSampleReader& sound, CompressedSample& sample, std::int64_t from,
               std::int64_t until) {
    while (sound.next(sample)) {
        if (from == 0 && until == 0) {
            return true;
        }
        if (until > 0 && sample.presentationTime >= until) {
            return false;
        }
        if (sample.presentationTime >= from) {
            sample.decodeTime -= from;
            sample.presentationTime -= from;
            return true;
        }
    }
    return false;
}

// Copies every video sample, and every sound sample of the window when there is sound,
// interleaved in runs of interleaveSeconds; the failure text, or none.
std::optional<std::string> copySamples(MovieSampleReader& pictures, MovieSampleReader* sound,
                                       const SoundSource& window, QuickTimeWriter& writer) {
    const double pictureScale = pictures.format().timeScale;
    const double soundScale = sound ? sound->audioFormat().timeScale : 1;
    const auto soundFrom = std::int64_t(std::llround(window.start * soundScale));
    const auto soundUntil =
        window.duration > 0
            ? std::int64_t(std::llround((window.start + window.duration) * soundScale))
            : 0;
    CompressedSample picture, audio;
    bool morePictures = pictures.next(picture);
    bool moreSound = sound && nextSound(*sound, audio, soundFrom, soundUntil);
    std::size_t copied = 0;
    for (double until = interleaveSeconds; morePictures || moreSound; until += interleaveSeconds) {
        while (morePictures && (!moreSound || picture.decodeTime / pictureScale < until)) {
            if (!writer.appendVideoSample(picture)) {
                return tr("写入实况影片失败");
            }
            ++copied;
            morePictures = pictures.next(picture);
        }
        while (moreSound && (!morePictures || audio.decodeTime / soundScale < until)) {
            if (!writer.appendAudioSample(audio)) {
                return tr("写入实况影片失败");
            }
            moreSound = nextSound(*sound, audio, soundFrom, soundUntil);
        }
    }
    // A read error, or a track without a single sample, is no movie.
    if (pictures.status() != MovieSampleReader::Status::completed) {
        return tr("读取影片的视频样本失败");
    }
    if (copied == 0) {
        return tr("影片里没有视频样本");
    }
    // Sound cut short (a truncated file) keeps what was read, as the pictures do.
    if (sound && sound->status() != MovieSampleReader::Status::completed) {
        Log::warning("Live Photo movie: sound cut short by a read error");
    }
    return std::nullopt;
}

// Copies the first video track's samples of video into a new QuickTime movie at output, with the
// marks that mark() sets on the writer; with a sound source, also its sound when it can be carried.
// next on the copy's thread, or at once.
void copyVideo(const fs::path& video, const fs::path& output, std::optional<SoundSource> sound,
               const std::function<void(QuickTimeWriter&)>& mark, Next next) {
    std::shared_ptr<MovieSampleReader> reader = MovieSampleReader::openFirstVideoTrack(video);
    if (!reader) {
        next(Error{tr("无法读取影片的视频轨道")});
        return;
    }
    const VideoSampleFormat& format = reader->format();
    auto entry = QuickTimeWriter::videoSampleEntry(format);
    if (!entry) {
        next(Error{tr("视频编码无法放入实况影片")});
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
        next(Error{tr("无法创建实况影片")});
        return;
    }
    mark(*writer);
    std::shared_ptr<MovieSampleReader> soundReader =
        sound ? openSound(sound->movie, *writer) : nullptr;
    const SoundSource window = sound.value_or(SoundSource{});

    // The copy runs on its own thread; the result is ready as soon as the copy ends, so nothing
    // needs to poll for it.
    std::thread([reader, soundReader, window, writer, output, next] {
        pthread_setname_np(pthread_self(), "lumo.live.movie");
        auto failure = copySamples(*reader, soundReader.get(), window, *writer);
        if (failure) {
            writer->cancel();
            next(Error{*failure});
        } else if (!writer->finish()) {
            next(Error{tr("写入实况影片失败")});
        } else {
            next(output);
        }
    }).detach();
}

// When and where the movie at video was taken, the options' facts filling what it does not say,
// each time completing the other, the place left out when asked.
MovieCapture captureOf(const fs::path& video, const LiveMovieOptions& options) {
    MovieCapture c;
    if (auto asset = MovieAsset::load(video)) {
        c = asset->capture;
    }
    if (!c.creationTime) {
        c.creationTime = options.capture.creationTime;
    }
    if (!c.creationDate) {
        c.creationDate = options.capture.creationDate;
    }
    if (!c.location) {
        c.location = options.capture.location;
    }
    if (options.location == LocationPolicy::remove) {
        c.location.reset();
    }
    return c.completed();
}

void markCapture(QuickTimeWriter& writer, const MovieCapture& c) {
    if (c.creationTime) {
        writer.setCreationTime(*c.creationTime);
    }
    if (c.creationDate) {
        writer.setMovieItem(std::string(MovieMetadata::creationDateKey), *c.creationDate);
    }
    if (c.location) {
        writer.setMovieItem(std::string(MovieMetadata::locationKey), *c.location);
    }
}

void addMetadataSteps(const fs::path& video, const std::string& identifier,
                      const LiveMovieOptions& options, Next next) {
    // A new Live Photo movie holds its pictures and the marks, and sound only when asked.
    std::optional<SoundSource> sound;
    if (!options.soundFrom.empty()) {
        sound = SoundSource{options.soundFrom, options.soundStart, options.soundDuration};
    }
    copyVideo(
        video, freshTemporary("lumo-live-wrap-"), sound,
        [identifier, still = options.stillTime,
         capture = captureOf(video, options)](QuickTimeWriter& writer) {
            writer.setContentIdentifier(identifier);
            markCapture(writer, capture);
            const MediaTime length{1, renderFrameRate};
            if (still) {
                // In whole thousandths of a second: the marker's time scale.
                writer.setStillImageTime(0, MediaTime{std::llround(*still * 1000), 1000}, length);
            } else {
                // Half the video track, not the movie: a longer sound track must not move the
                // still moment past the last picture.
                writer.setStillImageTimeAtMiddle(0, length);
            }
        },
        std::move(next));
}

void copyKeepingMarksSteps(const fs::path& video, const fs::path& output, LocationPolicy location,
                           Next next) {
    auto still = MovieMetadata::stillImageTime(video);
    if (!still) {
        next(Error{tr("影片里没有静帧时间")});
        return;
    }
    auto identifier = MovieMetadata::contentIdentifier(video);
    // A conversion keeps the clip's sound.
    LiveMovieOptions keepingPlace;
    keepingPlace.location = location;
    copyVideo(
        video, output, SoundSource{video},
        [still = *still, identifier,
         capture = captureOf(video, keepingPlace)](QuickTimeWriter& writer) {
            if (identifier) {
                writer.setContentIdentifier(*identifier);
            }
            markCapture(writer, capture);
            writer.setStillImageTime(std::int8_t(still.value),
                                     MediaTime{still.time, still.timeScale},
                                     MediaTime{still.duration, still.timeScale});
        },
        std::move(next));
}

void wrapSteps(const fs::path& video, const std::string& identifier, SizeF targetSize,
               LiveMovieOptions options, Next next) {
    // A re-framed or re-encoded movie says nothing of its capture: the source's facts go with it.
    options.capture = captureOf(video, options);
    normalizeSteps(video, targetSize, [video, identifier, options, next](Result<fs::path> movie) {
        if (!movie) {
            next(std::move(movie));
            return;
        }
        if (*movie != video) {
            addMetadataSteps(*movie, identifier, options, next);
            return;
        }
        // The source itself: its samples are copied when they can be, else it is re-encoded in
        // its own shape, so the outcome does not depend on whether the still's shape differs.
        addMetadataSteps(video, identifier, options,
                         [video, identifier, options, next](Result<fs::path> copied) {
                             if (copied) {
                                 next(std::move(copied));
                                 return;
                             }
                             reencode(video, [identifier, options, next](Result<fs::path> encoded) {
                                 if (!encoded) {
                                     next(std::move(encoded));
                                     return;
                                 }
                                 addMetadataSteps(*encoded, identifier, options, next);
                             });
                         });
    });
}

} // namespace

void normalize(const fs::path& video, SizeF targetSize, Completion completion) {
    WorkerPool::async([video, targetSize, next = onMainQueue(std::move(completion))] {
        normalizeSteps(video, targetSize, next);
    });
}

void addMetadata(const fs::path& video, const std::string& identifier, Completion completion,
                 LiveMovieOptions options) {
    WorkerPool::async([video, identifier, options, next = onMainQueue(std::move(completion))] {
        addMetadataSteps(video, identifier, options, next);
    });
}

void copyKeepingMarks(const fs::path& video, const fs::path& output, Completion completion,
                      LocationPolicy location) {
    WorkerPool::async([video, output, location, next = onMainQueue(std::move(completion))] {
        copyKeepingMarksSteps(video, output, location, next);
    });
}

void wrap(const fs::path& video, const std::string& identifier, SizeF targetSize,
          Completion completion, LiveMovieOptions options) {
    WorkerPool::async(
        [video, identifier, targetSize, options, next = onMainQueue(std::move(completion))] {
            wrapSteps(video, identifier, targetSize, options, next);
        });
}

} // namespace lumo::LivePhotoMovie
