#include "livephoto/LivePhotoExport.h"

#include "livephoto/LivePhotoMovie.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"
#include "media/image/PhotoMetadata.h"
#include "media/movie/MovieAsset.h"
#include "media/movie/MovieMetadata.h"
#include "photos/LivePhotoValidation.h"
#include "photos/PhotoLibrary.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "platform/Uuid.h"
#include "platform/WorkerPool.h"

#include <glib.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace lumo::LivePhotoExport {
namespace fs = std::filesystem;

namespace {

// LivePhotoMovie.cpp caps its rendered frames at 1440 through a constant of its own, so changing
// this one alone does not make the movies larger.
constexpr int maxMovieSide = 1440;
// The bound is exclusive: an entry of exactly 1024 bytes is still skipped, one of 1025 is used.
constexpr std::size_t minimumEntrySize = 1024;
constexpr int pairJpegQuality = 95;

// Entries are compared exactly with an already lower-cased extension, so they must be written in
// lower case and without the dot.
constexpr std::array stillExtensions = {"jpg", "jpeg", "heic", "heif", "png", "webp"};
constexpr std::array movieExtensions = {"mov", "mp4", "m4v"};
// Stills with these extensions are written out byte for byte; the others in stillExtensions (png,
// webp) become JPEG first. An extension added only here has no effect, because selectPair accepts
// stills by the longer list.
constexpr std::array unchangedStillExtensions = {"jpg", "jpeg", "heic", "heif"};

const char* const wrapFailure = trNoop("动态片段重新封装失败（缺视频轨道或写入器出错）");

// The two process-wide texts; written from platform threads, read on the main queue.
std::mutex textsMutex;
std::string lastErrorText;
std::string lastContextText;

void setLastError(std::string text) {
    std::lock_guard lock(textsMutex);
    lastErrorText = std::move(text);
}

void setLastContext(std::string text) {
    std::lock_guard lock(textsMutex);
    lastContextText = std::move(text);
}

std::string accessText(PhotoAuthorizationStatus status) {
    return tr("没有相册写入权限（当前状态 %@）", std::to_string(static_cast<int>(status)));
}

template <std::size_t N> bool oneOf(const std::string& ext, const std::array<const char*, N>& set) {
    for (const char* member : set) {
        if (ext == member) {
            return true;
        }
    }
    return false;
}

void deliver(const Completion& completion, Result<fs::path> outcome, std::string context = {}) {
    MainQueue::async([completion, outcome = std::move(outcome), context = std::move(context)] {
        if (completion) {
            completion(outcome, context);
        }
    });
}

// One save on its way: its note travels with it, so that saves running at once never report each
// other's reasons. The process-wide texts are kept in step for diagnostics.
struct SaveRun {
    Completion completion;
    std::string context;

    void note(std::string text) {
        setLastContext(text);
        context = std::move(text);
    }
    void succeed(fs::path stored) const { deliver(completion, std::move(stored), context); }
    void fail(std::string reason) const {
        setLastError(reason);
        deliver(completion, Error{std::move(reason)}, context);
    }
};
using Run = std::shared_ptr<SaveRun>;

// The library's file of the photo of an asset this application just added (empty when it cannot
// be read back), on the worker pool: the catalog is read there, whatever the access to read.
// The file of the asset's first resource of that type (empty when there is none).
void resourceOf(const std::string& localIdentifier, PhotoResourceType type,
                std::function<void(fs::path)> done) {
    WorkerPool::async([localIdentifier, type, done = std::move(done)] {
        fs::path file;
        if (auto* catalog = PhotoLibrary::shared()->catalog()) {
            for (const auto& r : catalog->resources(localIdentifier)) {
                if (r.type == type && file.empty()) {
                    file = r.file;
                }
            }
        }
        done(std::move(file));
    });
}

void stillOf(const std::string& localIdentifier, std::function<void(fs::path)> done) {
    resourceOf(localIdentifier, PhotoResourceType::photo, std::move(done));
}

Result<> writeScratch(const fs::path& to, std::string_view bytes) {
    return Files::writeAtomically(to, bytes);
}

// An archive entry that could not be written out is handed to nobody: the save ends with the
// reason instead of giving the library a file that is not there.
void failUnwritten(const Completion& completion, ErrorKind kind) {
    std::string reason = tr("临时文件写入失败：") + tempURL("").parent_path().string();
    setLastError(reason);
    deliver(completion, Error{std::move(reason), kind});
}

// The view borrows the vector's memory, so the vector must stay alive and unchanged for as long as
// the view is used.
std::string_view asText(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The last steps of a save: the library change from the prepared still and the finished movie.
void addToLibrary(const PreparedStill& still, const fs::path& movie, const std::string& movieName,
                  const Run& run) {
    std::vector<PhotoResourceInput> resources = {
        {PhotoResourceType::photo, still.file, still.name},
        {PhotoResourceType::pairedVideo, movie, movieName},
    };
    PhotoLibrary::shared()->createAsset(std::move(resources), [run](Result<std::string> added) {
        if (!added) {
            run->fail(added.error().empty() ? tr("相册拒绝了这条资源") : added.error());
            return;
        }
        stillOf(*added, [run](fs::path still) { run->succeed(std::move(still)); });
    });
}

// The pixel size of an image as shown: its stored size, sides swapped for an orientation that
// turns it a quarter; 0 x 0 when it cannot be read.
std::pair<int, int> uprightSize(const fs::path& image) {
    auto bytes = Files::read(image);
    auto info = bytes ? ImageDecoder::info(std::span(
                            reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))
                      : std::nullopt;
    if (!info || info->width <= 0 || info->height <= 0) {
        return {0, 0};
    }
    if (info->orientation >= 5 && info->orientation <= 8) {
        return {info->height, info->width};
    }
    return {info->width, info->height};
}

// A recorded movie's rewrite and the still's preparation run at once; whichever ends last goes
// on to the check and the library.
struct RecordedJoin {
    std::mutex mutex;
    std::optional<PreparedStill> still;
    std::optional<Result<fs::path>> movie;
};

void finishRecorded(const std::shared_ptr<RecordedJoin>& join, const std::string& videoName,
                    const Run& run) {
    PreparedStill still;
    fs::path movie;
    {
        std::lock_guard lock(join->mutex);
        if (!join->still || !join->movie) {
            return; // the other half is still under way
        }
        if (!*join->movie) {
            run->fail(tr(wrapFailure));
            return;
        }
        still = *join->still;
        movie = **join->movie;
    }
    // The check waits for its answer and the diagnostics open the movie: both off the main
    // thread.
    WorkerPool::async([still, videoName, run, movie] {
        std::string validation = detail::preflight(movie, still.file);
        run->note(detail::diagnostics(still.file, movie, validation));
        const std::string movieName(FileNames::withoutExtension(videoName));
        addToLibrary(still, movie, movieName + ".mov", run);
    });
}

// Fills what capture does not say of when and where a movie was taken from the photo it goes with;
// on a worker.
void takeCaptureOf(const fs::path& photo, MovieCapture& capture) {
    PhotoMetadata::Capture taken = PhotoMetadata::captureOf(photo);
    if (!capture.creationDate && !capture.creationTime) {
        capture.creationDate = taken.creationDate;
    }
    if (!capture.location) {
        capture.location = taken.location;
    }
}

// Steps after add-only access was granted; on a worker.
void saveAuthorized(const fs::path& photo, const fs::path& video, const std::string& photoName,
                    const std::string& videoName, MovieOrigin origin,
                    LivePhotoMovie::LiveMovieOptions options, const StillOptions& stillOptions,
                    std::shared_ptr<StillInAdvance> advance, const Run& run) {
    std::optional<std::string> found = MovieMetadata::contentIdentifier(video);
    if (found || origin != MovieOrigin::recorded) {
        advance = nullptr; // its still carries another identifier
    }
    const std::string identifier = found     ? *found
                                   : advance ? advance->identifier()
                                             : Uuid::random();
    if (origin == MovieOrigin::recorded) {
        run->note(found ? tr("动态为逐帧录制，沿用原片标识") : tr("动态为逐帧录制，已生成新标识"));
    } else {
        run->note(found ? tr("已沿用原片实况标识") : tr("原片未携带实况标识，已补新标识"));
    }

    if (origin == MovieOrigin::taken) {
        PreparedStill still = prepare(photo, photoName, identifier, stillOptions);
        ensureMov(
            video, videoName,
            [still, run](const Result<fs::path>& movie, const std::string& name) {
                if (!movie) {
                    run->fail(movie.error());
                    return;
                }
                addToLibrary(still, *movie, name, run);
            },
            options.location);
        return;
    }
    if (stillOptions.metadataFrom) {
        takeCaptureOf(*stillOptions.metadataFrom, options.capture);
    }

    // The prepared still is the source turned upright, so the source gives the movie's size.
    auto [w, h] = uprightSize(photo);
    auto [tw, th] = detail::movieTargetSize(w, h);
    if (tw <= 0 || th <= 0) {
        run->fail(tr(wrapFailure));
        return;
    }
    auto join = std::make_shared<RecordedJoin>();
    LivePhotoMovie::wrap(
        video, identifier, SizeF{double(tw), double(th)},
        [join, videoName, run](const Result<fs::path>& movie) {
            {
                std::lock_guard lock(join->mutex);
                join->movie = movie;
            }
            finishRecorded(join, videoName, run);
        },
        options);
    auto prepared = [join, videoName, run](PreparedStill still) {
        {
            std::lock_guard lock(join->mutex);
            join->still = std::move(still);
        }
        finishRecorded(join, videoName, run);
    };
    if (advance) {
        advance->whenReady(std::move(prepared));
    } else {
        prepared(prepare(photo, photoName, identifier, stillOptions));
    }
}

} // namespace

std::shared_ptr<StillInAdvance> StillInAdvance::start(const fs::path& photo,
                                                      const std::string& photoName,
                                                      const StillOptions& options) {
    auto advance = std::make_shared<StillInAdvance>();
    advance->identifier_ = Uuid::random();
    WorkerPool::async([advance, photo, photoName, options] {
        PreparedStill still = prepare(photo, photoName, advance->identifier_, options);
        std::function<void(PreparedStill)> use;
        {
            std::lock_guard lock(advance->mutex_);
            advance->still_ = still;
            use = std::move(advance->waiting_);
        }
        if (use) {
            use(std::move(still));
        }
    });
    return advance;
}

void StillInAdvance::whenReady(std::function<void(PreparedStill)> use) {
    std::optional<PreparedStill> ready;
    {
        std::lock_guard lock(mutex_);
        if (!still_) {
            waiting_ = std::move(use);
            return;
        }
        ready = still_;
    }
    use(std::move(*ready));
}

// Returns a copy made under the lock, so the caller's string is unaffected by saves that finish
// later.
std::string lastError() {
    std::lock_guard lock(textsMutex);
    return lastErrorText;
}

std::string lastContext() {
    std::lock_guard lock(textsMutex);
    return lastContextText;
}

void save(const fs::path& photo, const fs::path& video, const std::string& photoName,
          const std::string& videoName, MovieOrigin origin, Completion completion,
          LivePhotoMovie::LiveMovieOptions movieOptions, StillOptions stillOptions,
          std::shared_ptr<StillInAdvance> advance) {
    PhotoLibrary::shared()->requestAuthorization(
        PhotoAccessLevel::addOnly,
        [photo, video, photoName, videoName, origin, movieOptions, stillOptions, advance,
         completion = std::move(completion)](PhotoAuthorizationStatus status) {
            auto run = std::make_shared<SaveRun>(SaveRun{completion, {}});
            if (!allowsAccess(status)) {
                run->fail(accessText(status));
                return;
            }
            // The answer comes on the caller's thread; the still is encoded on the pool.
            WorkerPool::async([photo, video, photoName, videoName, origin, movieOptions,
                               stillOptions, advance, run] {
                saveAuthorized(photo, video, photoName, videoName, origin, movieOptions,
                               stillOptions, advance, run);
            });
        });
}

namespace {

// One file added to the library as an asset of its own, once add-only access is granted.
void saveFile(PhotoMediaType kind, PhotoResourceType resource, const fs::path& url,
              Completion completion) {
    auto library = PhotoLibrary::shared();
    library->requestAuthorization(PhotoAccessLevel::addOnly, [library, kind, resource, url,
                                                              completion = std::move(completion)](
                                                                 PhotoAuthorizationStatus status) {
        if (!allowsAccess(status)) {
            deliver(completion, Error{accessText(status)});
            return;
        }
        library->createAsset(kind, url, [completion, resource](Result<std::string> added) {
            if (!added) {
                deliver(completion,
                        Error{added.error().empty() ? tr("相册拒绝了这条资源") : added.error()});
                return;
            }
            resourceOf(*added, resource,
                       [completion](fs::path file) { deliver(completion, std::move(file)); });
        });
    });
}

} // namespace

void saveStill(const fs::path& url, Completion completion) {
    saveFile(PhotoMediaType::image, PhotoResourceType::photo, url, std::move(completion));
}

void saveVideo(const fs::path& url, Completion completion) {
    saveFile(PhotoMediaType::video, PhotoResourceType::video, url, std::move(completion));
}

namespace {

// Reads the archive and writes its pair (or its single still) out as scratch files; the save that
// takes them from there, or none when the archive is not one to take.
std::function<void()> pairSave(const fs::path& zipURL, Completion completion) {
    auto archive = Files::read(zipURL);
    if (!archive) {
        return {};
    }
    std::vector<ZipItem> items = MiniZip::read(std::string_view(*archive));
    std::string().swap(*archive); // the entries hold their own copies
    if (items.empty()) {
        return {};
    }
    detail::PairSelection pair = detail::selectPair(items);
    const bool pairOfTwo = pair.still && pair.movie;
    if (!pairOfTwo && (pair.movie || pair.stillCount != 1)) {
        return {};
    }
    // The files of one save have a folder of their own, so that two saves of archives with the
    // same entry names never share a file.
    auto folder = newScratchFolder();
    if (!folder) {
        return [completion, kind = folder.kind()] { failUnwritten(completion, kind); };
    }
    auto scratchFile = [&](const std::string& name) { return fileIn(*folder, name); };

    if (pairOfTwo) {
        const std::string stem = detail::stemOf(pair.still->name);
        const std::string stillExt = detail::lowerExtension(pair.still->name);
        std::string photoName;
        Result<> written = Error{};
        if (oneOf(stillExt, unchangedStillExtensions)) {
            photoName = stem + "." + stillExt;
            written = writeScratch(scratchFile(photoName), asText(pair.still->data));
        } else {
            auto jpeg = asJpeg(pair.still->data, pairJpegQuality);
            if (!jpeg) {
                std::error_code ec;
                fs::remove(*folder, ec);
                return {};
            }
            photoName = stem + ".jpg";
            written = writeScratch(scratchFile(photoName), asText(*jpeg));
        }
        const std::string videoName = stem + "." + detail::lowerExtension(pair.movie->name);
        if (written) {
            written = writeScratch(scratchFile(videoName), asText(pair.movie->data));
        }
        if (!written) {
            return [completion, kind = written.kind()] { failUnwritten(completion, kind); };
        }
        return [photo = scratchFile(photoName), video = scratchFile(videoName), photoName,
                videoName, completion] {
            save(photo, video, photoName, videoName, MovieOrigin::taken, completion);
        };
    }
    fs::path still = scratchFile(pair.still->name);
    if (auto written = writeScratch(still, asText(pair.still->data)); !written) {
        return [completion, kind = written.kind()] { failUnwritten(completion, kind); };
    }
    return [still, completion] { saveStill(still, completion); };
}

} // namespace

void saveIfPair(const fs::path& zipURL, Completion completion,
                std::function<void(bool taken)> taken) {
    WorkerPool::async([zipURL, completion = std::move(completion), taken = std::move(taken)] {
        auto start = pairSave(zipURL, completion);
        // Told first: the save's own completion is queued after it.
        MainQueue::async([taken, started = bool(start)] {
            if (taken) {
                taken(started);
            }
        });
        if (start) {
            start();
        }
    });
}

namespace detail {

std::pair<int, int> movieTargetSize(int width, int height) {
    int m = std::max(width, height);
    // Small pictures keep their size, and 0 x 0 passes through unchanged, so the division below
    // never sees a zero side.
    if (m <= maxMovieSide) {
        return {width, height};
    }
    // One factor for both sides keeps the proportions: 4032 x 3024 gives k = 1440 / 4032, about
    // 0.357, and so 1440 x 1080.
    double k = double(maxMovieSide) / double(m);
    return {int(std::lround(width * k)), int(std::lround(height * k))};
}

std::pair<int, int> pixelSize(const fs::path& image) {
    auto bytes = Files::read(image);
    if (!bytes) {
        return {0, 0};
    }
    auto info = ImageDecoder::info(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!info || info->width <= 0 || info->height <= 0) {
        return {0, 0};
    }
    return {info->width, info->height};
}

std::string preflight(const fs::path& movie, const fs::path& still,
                      std::chrono::milliseconds timeout) {
    // Shared with the check, which may answer after the wait has given up.
    struct State {
        std::mutex mutex;
        std::condition_variable answered;
        // Empty until the check or the expired wait fills it; whichever comes first wins, and the
        // other leaves it alone.
        std::optional<std::string> text;
    };
    auto state = std::make_shared<State>();
    WorkerPool::async([state, movie, still] {
        // Runs before the lock is taken. wait_for must get the mutex back to return, so a slow
        // check holding it would stretch the wait past its timeout.
        auto pair = LivePhotoValidation::checkPair(still, movie);
        std::string text =
            pair ? std::string(tr("预检通过"))
                 : tr("预检失败：%@",
                      pair.error().empty() ? std::string(tr("无错误描述")) : pair.error());
        std::lock_guard lock(state->mutex);
        if (!state->text) {
            state->text = std::move(text);
        }
        state->answered.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // The predicate covers an answer that arrives before the wait begins, whose notification would
    // otherwise be missed, as well as spurious wake-ups.
    state->answered.wait_for(lock, timeout, [&] { return state->text.has_value(); });
    if (!state->text) {
        // Whatever comes later is not the answer of this wait.
        state->text = tr("预检未知");
    }
    return *state->text;
}

std::string diagnostics(const fs::path& still, const fs::path& movie,
                        const std::string& validation) {
    auto [w, h] = pixelSize(still);
    std::size_t tracks = 0;
    long dw = 0, dh = 0;
    double seconds = 0;
    // A movie that does not load is no error here: the text then shows 0 tracks, 0×0 and 0.00s,
    // followed by the validation as usual.
    if (auto asset = MovieAsset::load(movie)) {
        tracks = asset->tracks.size();
        if (auto size = asset->displaySize()) {
            // The sign is dropped because a rotating or mirroring transform can make a side
            // negative; the cast then cuts off any fraction.
            dw = long(std::fabs(size->width));
            dh = long(std::fabs(size->height));
        }
        seconds = asset->duration.seconds();
    }
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.2f", seconds);
    return tr("静帧 ") + std::to_string(w) + "×" + std::to_string(h) + tr("｜轨道 ") +
           std::to_string(tracks) + tr("｜动态 ") + std::to_string(dw) + "×" + std::to_string(dh) +
           tr("｜时长 ") + duration + "s｜" + validation;
}

std::string lowerExtension(const std::string& name) {
    return FileNames::lowerExtension(name);
}

std::string stemOf(const std::string& name) {
    return std::string(FileNames::stem(name));
}

// The result points into items, so the vector must outlive it and must not be changed meanwhile.
PairSelection selectPair(const std::vector<ZipItem>& items) {
    PairSelection pair;
    for (const auto& item : items) {
        // Tested before the extension, so a tiny still is not counted either and cannot keep an
        // archive with one real still from being taken.
        if (item.data.size() <= minimumEntrySize) {
            continue;
        }
        std::string ext = lowerExtension(item.name);
        if (oneOf(ext, stillExtensions)) {
            if (!pair.still) {
                pair.still = &item;
            }
            // Counts the stills after the first too, so that pairSave can tell a lone still from a
            // set of them.
            ++pair.stillCount;
        } else if (oneOf(ext, movieExtensions) && !pair.movie) {
            pair.movie = &item;
        }
    }
    return pair;
}

} // namespace detail

} // namespace lumo::LivePhotoExport
