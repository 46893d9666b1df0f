/*
 * Takes in the pieces of a Live Photo, motion photo or video export and drives them to a save.
 * Files stream into parts_ through begin(), appendBytes() and end(), which saves directly once a
 * photo and a video are complete. Composed exports start with beginFrames() instead: encoded
 * frames are collected and encoded together, while raw pictures, from the page or made from the
 * clip, feed stream_ as they come. capturingFrames gates both routes and is lowered with the last
 * picture. Encoding callbacks hold the coordinator weakly, so it must be owned by a shared_ptr.
 */
#include "LiveExportCoordinator.h"

#include "LiveFrames.h"
#include "MotionPhotoSave.h"
#include "livephoto/LivePhotoExport.h"
#include "media/image/ImageDecoder.h"
#include "platform/Base64.h"
#include "platform/FileNames.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

namespace lumo {
namespace fs = std::filesystem;

namespace {

// Stored untranslated; each use passes them through tr().
const char* const failureTitle = trNoop("实况保存失败");
const char* const framesFailure = trNoop("逐帧合成没有产出可用的视频，请重试一次。");
const char* const videoFailureTitle = trNoop("视频保存失败");

// Whether the picture in an encoded frame is small enough for the encoder; a frame whose header
// does not read is left to the encoder, which refuses it.
bool pictureFits(const std::vector<std::uint8_t>& frame) {
    // A side below 2 is tested as 2, so a 1x300 picture is judged as 2x300 and only being too
    // large counts here.
    auto info = ImageDecoder::info(frame);
    return !info || LiveFrames::acceptsSize(std::max(info->width, 2), std::max(info->height, 2));
}

// The file a part's name gives in the part's folder; nothing that could leave the folder.
std::string partFileName(const std::string& name) {
    return FileNames::safeName(name, "part.bin");
}

} // namespace

namespace {

// Where a movie composed from frames goes: a "composed" folder inside a fresh folder, since a
// part streamed in the same millisecond (the clip sent for its sound) may share the fresh folder
// and even the movie's name.
fs::path composedMoviePath(const std::string& base, const char* extension = ".mov") {
    fs::path folder = LiveExportCoordinator::dir() / "composed";
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A base of "IMG_1" gives .../composed/IMG_1.mov. The path is returned even when the folder
    // could not be made.
    return folder / partFileName(base + extension);
}

} // namespace

fs::path LiveExportCoordinator::dir() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Named by the millisecond, so two calls within one millisecond share a folder; callers cannot
    // count on an empty one.
    fs::path folder = Paths::temporary() / "lumo-live-native" / std::to_string(ms);
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder;
}

void LiveExportCoordinator::begin(const JsonValue& body) {
    MainQueue::requireMainThread();
    auto kind = Json::text(body, "kind");
    if (!kind) {
        return;
    }
    std::string name = Json::text(body, "name").value_or("part.bin");
    std::string source = Json::text(body, "source").value_or("original");
    // The clip comes as "sound" when its sound is to be kept, else as "motion": one replaces the
    // other, so that a clip left from an earlier export never stands in for this one's.
    if (*kind == "sound") {
        parts_.erase("motion");
    } else if (*kind == "motion") {
        parts_.erase("sound");
    }
    fs::path file = dir() / partFileName(name);
    // A scratch file: a crash makes it worthless, so it is not flushed to disk.
    auto writer = FileWriter::create(file, FileWriter::Durability::scratch);
    Part part{{}, file, name, source, {}};
    if (writer) {
        part.writer.emplace(std::move(writer).value());
    } else {
        // The part is stored all the same, without a writer: its bytes are then ignored and end()
        // reports this failure.
        part.failure = writer.failure();
    }
    parts_[*kind] = std::move(part);
}

// The pointer leads into parts_ and goes stale once that part is erased, so copy what is needed
// before clearing.
const LiveExportCoordinator::Part* LiveExportCoordinator::part(const std::string& kind) const {
    auto it = parts_.find(kind);
    return it == parts_.end() ? nullptr : &it->second;
}

// A part counts as streaming for as long as it has a writer, which end() takes away; one whose
// file could not be created never counts.
std::size_t LiveExportCoordinator::streamingParts() const {
    return std::count_if(parts_.begin(), parts_.end(),
                         [](const auto& entry) { return entry.second.writer.has_value(); });
}

void LiveExportCoordinator::append(const JsonValue& body) {
    MainQueue::requireMainThread();
    auto kind = Json::text(body, "kind");
    auto b64 = Json::text(body, "b64");
    if (!kind || !b64) {
        return;
    }
    if (auto bytes = Base64::decodeLenient(*b64)) {
        appendBytes(*kind, *bytes);
    }
}

void LiveExportCoordinator::appendBytes(const std::string& kind,
                                        std::span<const std::uint8_t> bytes) {
    MainQueue::requireMainThread();
    auto it = parts_.find(kind);
    if (it == parts_.end() || !it->second.writer) {
        return;
    }
    // The first failure is kept, so the alert names the original cause and not what followed from
    // it.
    if (auto written = it->second.writer->write(bytes); !written && !it->second.failure) {
        it->second.failure = written.failure();
    }
}

// Closes one part and goes on to the save only when no other is open. If the photo ends while the
// video still streams, this returns; the video's own end then finds both complete. A kind without
// an open writer is not an error, which lets a part that failed in begin() reach the report below.
void LiveExportCoordinator::end(const JsonValue& body) {
    MainQueue::requireMainThread();
    auto kind = Json::text(body, "kind");
    if (!kind) {
        return;
    }
    if (auto it = parts_.find(*kind); it != parts_.end() && it->second.writer) {
        Part& part = it->second;
        // Committed before the writer is dropped; a failed write noted earlier takes precedence
        // over a failed commit.
        if (auto committed = part.writer->commit(); !committed && !part.failure) {
            part.failure = committed.failure();
        }
        part.writer.reset();
    }
    if (streamingParts() > 0) {
        return; // another part is still streaming
    }
    // A part that could not be written whole (a full disk) ends the export: nothing is saved
    // from a part of a file.
    for (const auto& [name, part] : parts_) {
        if (part.failure) {
            // Built before parts_.clear(), since part refers into the map. Any kind of part can
            // end the export here, the clip's sound included.
            const std::string reason = tr("临时文件写入失败：") + part.file.parent_path().string() +
                                       "（" + part.failure->text + "）";
            parts_.clear();
            if (onAlert) {
                onAlert(tr(failureTitle), reason);
            }
            return;
        }
    }
    // Without both, the parts stay where they are: a photo with only a clip beside it is waiting
    // for beginFrames().
    const Part* photo = part("photo");
    const Part* video = part("video");
    if (!photo || !video) {
        return;
    }
    const auto movieOrigin = video->source == "recorded" ? LivePhotoExport::MovieOrigin::recorded
                                                         : LivePhotoExport::MovieOrigin::taken;
    // Copied out because photo and video point into parts_, which is cleared before the save
    // starts.
    const fs::path cover = photo->file;
    const fs::path movie = video->file;
    const std::string coverName = photo->name;
    const std::string movieName = video->name;
    parts_.clear();
    // Weak, so a save under way does not keep the coordinator alive; handleOutcome() copes with
    // its being gone.
    std::weak_ptr<LiveExportCoordinator> weak = weak_from_this();
    LivePhotoMovie::LiveMovieOptions movieOptions;
    movieOptions.location = origin.location;
    LivePhotoExport::save(
        cover, movie, coverName, movieName, movieOrigin,
        [weak, cover](const Result<fs::path>& outcome, const std::string& context) {
            handleOutcome(weak, outcome, context, cover);
        },
        movieOptions, stillOptions());
}

LivePhotoExport::StillOptions LiveExportCoordinator::stillOptions() const {
    LivePhotoExport::StillOptions options;
    options.location = origin.location;
    if (!origin.source.empty()) {
        options.metadataFrom = origin.source;
    }
    return options;
}

void LiveExportCoordinator::beginFrames(const JsonValue& body) {
    MainQueue::requireMainThread();
    // Stopped before anything is reset, so that no picture made for an earlier export can reach
    // the new stream.
    stopClipPictures();
    frames.clear();
    stream_.reset();
    rawFrames_ = false;
    rawReceived_ = 0;
    // A missing count becomes 0, which the range test below refuses.
    frameTotal = Json::integer(body, "n").value_or(0);
    frameWidth = Json::integer(body, "w").value_or(0);
    frameHeight = Json::integer(body, "h").value_or(0);
    if (auto fps = Json::integer(body, "fps")) {
        // A rate of 0 or -5 becomes 1, and a missing one 30. For a video, beginVideo() reads the
        // field again as a number that may have a fraction.
        frameFPS = *fps < 1 ? 1 : *fps;
    } else {
        frameFPS = 30;
    }
    // Where the frames begin in the source clip (its sound is cut to match) and the moment of
    // the movie that the cover shows; both optional.
    frameMovie_ = {};
    // A still of 0 is a real moment and is kept, whereas a start of 0 below just leaves the
    // default.
    if (auto still = Json::number(body, "still"); still && *still >= 0 && std::isfinite(*still)) {
        frameMovie_.stillTime = *still;
    }
    if (auto start = Json::number(body, "start"); start && *start > 0 && std::isfinite(*start)) {
        frameMovie_.soundStart = *start;
    }
    // Location and still options are copied now, so a change of origin while the frames come does
    // not touch this export.
    frameMovie_.location = origin.location;
    frameStill_ = stillOptions();
    const auto target = Json::text(body, "target");
    // Set before the checks below, because failFrames() picks its title by it. A missing or
    // unknown target counts as a Live Photo.
    frameTarget_ = target == "motionPhoto" ? FrameTarget::motionPhoto
                   : target == "video"     ? FrameTarget::video
                                           : FrameTarget::livePhoto;
    const auto format = Json::text(body, "format");
    const bool raw = format == "rgba" || format == "yuv420";
    const auto pictureFormat =
        format == "yuv420" ? LiveFrames::PictureFormat::yuv420 : LiveFrames::PictureFormat::rgba;
    const std::int64_t most = frameTarget_ == FrameTarget::video ? maxVideoFrames : maxFrames;
    // A video is encoded as its frames come, so it takes raw frames only.
    if (frameTotal < 1 || frameTotal > most || !LiveFrames::acceptsSize(frameWidth, frameHeight) ||
        (frameTarget_ == FrameTarget::video && !raw)) {
        // With this down, whatever the page goes on sending is ignored by appendFrame() and
        // appendPixels().
        capturingFrames = false;
        failFrames();
        return;
    }
    capturingFrames = true;
    // Encoded frames need no stream: appendFrame() collects them and encoding starts after the
    // last.
    if (!raw) {
        return;
    }
    rawFrames_ = true;
    rawFormat_ = pictureFormat;
    if (frameTarget_ == FrameTarget::video) {
        if (!beginVideo(body, pictureFormat)) {
            capturingFrames = false;
        }
        return;
    }
    const Part* photo = part("photo");
    // A photo that still has a writer is not a whole file yet, so it counts as missing.
    if (!photo || photo->writer) {
        capturingFrames = false; // no cover to pair the movie with: the frames are discarded
        return;
    }
    streamCover_ = photo->file;
    streamCoverName_ = photo->name;
    // The still is encoded while the frames come, not after the movie.
    stillAhead_ =
        frameTarget_ == FrameTarget::livePhoto
            ? LivePhotoExport::StillInAdvance::start(streamCover_, streamCoverName_, frameStill_)
            : nullptr;
    const std::string base(FileNames::withoutExtension(photo->name));
    // The cover "IMG_1.jpg" gives "IMG_1.mov", the same name that saveComposed() passes on to the
    // save.
    streamMovie_ = composedMoviePath(base);
    LiveFrames::StreamOptions options;
    // Capped before the narrowing to int: 5000000000 would not fit, but becomes 1000.
    options.rateNumerator = frameFPS > 1000 ? 1000 : int(frameFPS);
    options.format = pictureFormat;
    stream_ = LiveFrames::Stream::start(int(frameWidth), int(frameHeight), streamMovie_,
                                        std::move(options));
    if (!stream_) {
        capturingFrames = false;
        failFrames();
    }
}

namespace {

// The pictures of a video's plan from its JSON text: [[from, with, mix], ...]; none when it is
// not such a list of numbers.
std::optional<std::vector<LiveFrames::PlannedPicture>> parsePlan(const std::string& text) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no array
    // and so ends in none.
    JsonValue list = JsonValue::parse(text, nullptr, false);
    if (!list.is_array()) {
        return std::nullopt;
    }
    std::vector<LiveFrames::PlannedPicture> plan;
    plan.reserve(list.size());
    for (const JsonValue& step : list) {
        // [[0, 1, 0.5], [1, 2, 0]] gives two pictures; one bad step, such as [0, 1] or [0.5, 1,
        // 0], refuses the whole plan. Only the shape is checked here; acceptsPlan() judges the
        // values.
        if (!step.is_array() || step.size() != 3 || !step[0].is_number_integer() ||
            !step[1].is_number_integer() || !step[2].is_number()) {
            return std::nullopt;
        }
        plan.push_back(
            {step[0].get<std::int64_t>(), step[1].get<std::int64_t>(), step[2].get<double>()});
    }
    return plan;
}

} // namespace

// Sets up the stream of a video export. On false it has already called failFrames(), so
// beginFrames() only lowers capturingFrames and the person sees one alert.
bool LiveExportCoordinator::beginVideo(const JsonValue& body, LiveFrames::PictureFormat format) {
    LiveFrames::StreamOptions options;
    options.format = format;
    options.container = LiveFrames::Container::mpeg4;
    const double fps = Json::number(body, "fps").value_or(30);
    if (!options.setRate(fps)) {
        failFrames();
        return false;
    }
    if (auto text = Json::text(body, "plan")) {
        auto plan = parsePlan(*text);
        // A missing plan is fine, but one that is present and unusable ends the export.
        if (!plan || !LiveFrames::acceptsPlan(*plan, frameTotal)) {
            failFrames();
            return false;
        }
        options.plan = std::move(*plan);
    }
    // The clip's sound, for the span of the frames; a plan reorders the pictures, so it has none.
    if (const Part* sound = part("sound");
        sound && !sound->writer && !sound->failure && options.plan.empty()) {
        // Reached only by a clip that arrived whole; one still streaming or failed is left out and
        // the video goes on without sound.
        options.soundFrom = sound->file;
        options.soundStart = frameMovie_.soundStart;
        // 90 frames at 30 per second take 3 seconds of sound, counted from soundStart.
        options.soundDuration = double(frameTotal) / fps;
    }
    const std::string name = FileNames::safeName(Json::text(body, "name").value_or(""), "Lumo.mp4");
    // The extension is replaced to match the container: "clip.mov" becomes "clip.mp4".
    streamMovie_ = composedMoviePath(std::string(FileNames::withoutExtension(name)), ".mp4");
    stream_ = LiveFrames::Stream::start(int(frameWidth), int(frameHeight), streamMovie_,
                                        std::move(options));
    if (!stream_) {
        failFrames();
        return false;
    }
    return true;
}

void LiveExportCoordinator::appendPixels(std::span<const std::uint8_t> pixels,
                                         std::shared_ptr<void> hold) {
    MainQueue::requireMainThread();
    // Pictures made from the clip take no frames from the page.
    if (!capturingFrames || !stream_ || clipPictures_) {
        return; // hold goes with this call
    }
    // Copied into a vector of its own, since a span does not own its bytes and the stream is
    // handed the picture.
    takePicture(std::vector<std::uint8_t>(pixels.begin(), pixels.end()), std::move(hold));
}

// Has the shell make the raw pictures of the export that beginFrames() announced. A refusal
// answers false; otherwise the answer waits until the ready handler knows whether the clip opened.
// While clipPictures_ is set, pictures from the page are dropped by appendPixels().
void LiveExportCoordinator::makePicturesFromClip(int tableSize, std::vector<std::uint8_t> table,
                                                 const JsonValue& body,
                                                 std::function<void(bool made)> answered) {
    MainQueue::requireMainThread();
    auto refuse = [&answered](const std::string& why) {
        Log::message("pictures from the clip: %@; the page sends them", why);
        // Queued, so the caller never gets the answer before this call has returned. It moves
        // answered away, so refuse can be used once, and each use returns.
        MainQueue::async([answered = std::move(answered)] { answered(false); });
    };
    // Once a page picture is in the stream the clip can no longer take over, as the two series
    // would mix.
    if (!capturingFrames || !stream_ || clipPictures_ || rawReceived_ > 0) {
        return refuse("no raw frames awaited");
    }
    // begin() keeps only one of these two kinds, so at most one lookup finds a clip.
    const Part* clip = part("motion");
    if (!clip) {
        clip = part("sound");
    }
    if (!clip || clip->writer || clip->failure) {
        return refuse("no clip");
    }
    // The only required field of the body; the rate falls back to frameFPS and the start to 0.
    auto last = Json::number(body, "last");
    if (!last) {
        return refuse("no last moment");
    }
    auto colours = GradedPictures::readTable(tableSize, table);
    if (!colours) {
        return refuse(colours.error());
    }
    GradedPictures::Request request;
    request.clip = clip->file;
    request.width = int(frameWidth);
    request.height = int(frameHeight);
    request.layout = rawFormat_ == LiveFrames::PictureFormat::yuv420
                         ? GradedPictures::Layout::yuv420
                         : GradedPictures::Layout::rgba;
    request.count = frameTotal;
    request.fps = Json::number(body, "fps").value_or(double(frameFPS));
    request.start = Json::number(body, "start").value_or(0);
    request.last = *last;
    request.table = std::move(*colours);
    // The coordinator owns clipPictures_, which holds the handlers; a strong reference in them
    // would be a cycle.
    std::weak_ptr<LiveExportCoordinator> weak = weak_from_this();
    ClipPictures::Handlers handlers;
    handlers.ready = [weak, answered](const Result<>& opened) {
        auto self = weak.lock();
        if (!opened) {
            Log::message("pictures from the clip: %@; the page sends them", opened.error());
        }
        const bool made = self && opened.ok() && self->clipPictures_;
        if (self && !made) {
            // Letting go of the maker opens appendPixels() to the page again, which answering
            // false relies on. It also clears the stored handlers while this one runs, which works
            // because ClipPictures calls a copy.
            self->clipPictures_.reset();
        }
        if (made) {
            Log::message("pictures from the clip: made by the shell, %@",
                         std::to_string(self->frameTotal) + " of " +
                             std::to_string(self->frameWidth) + "x" +
                             std::to_string(self->frameHeight));
        }
        answered(made);
    };
    handlers.picture = [weak](std::vector<std::uint8_t> picture, std::shared_ptr<void> hold) {
        if (auto self = weak.lock()) {
            // With the last picture this releases clipPictures_, yet onPictureMade below is still
            // called for it.
            self->takePicture(std::move(picture), std::move(hold));
            if (self->onPictureMade) {
                self->onPictureMade();
            }
        }
    };
    handlers.failed = [weak](const Error& error) {
        if (auto self = weak.lock()) {
            Log::warning("pictures from the clip: %@", error.text);
            // The page has been told that the shell makes the pictures, so there is no falling
            // back to it: maker, stream and early still all go before the alert.
            self->clipPictures_.reset();
            self->capturingFrames = false;
            self->stream_.reset();
            self->stillAhead_.reset();
            self->failFrames();
        }
    };
    // The handlers run from the main queue, which this call is occupying, so clipPictures_ is set
    // before ready looks at it, however quick the thread is.
    clipPictures_ = ClipPictures::start(std::move(request), std::move(handlers));
    if (!clipPictures_) {
        return refuse("no thread");
    }
}

LiveExportCoordinator::~LiveExportCoordinator() {
    dropStream();
}

void LiveExportCoordinator::dropStream() {
    stopClipPictures();
    // A stream that was finished has been handed on; one still here is unfinished.
    if (auto stream = std::exchange(stream_, nullptr)) {
        stream->cancel();
        std::error_code ignored;
        // The file is an unfinished movie. streamMovie_ still names it, as the path changes only
        // when another stream is being set up.
        fs::remove(streamMovie_, ignored);
    }
}

void LiveExportCoordinator::stopClipPictures() {
    // The member is emptied before cancel() runs, so whatever the dropped handlers set off finds
    // no maker.
    if (auto pictures = std::exchange(clipPictures_, nullptr)) {
        pictures->cancel();
    }
}

// Where both raw routes meet: pictures from the page through appendPixels() and those from the
// clip through its handler. The picture that completes frameTotal also finishes the stream and
// starts the save.
void LiveExportCoordinator::takePicture(std::vector<std::uint8_t> picture,
                                        std::shared_ptr<void> hold) {
    // Tested again here because pictures from the clip do not pass through appendPixels().
    if (!capturingFrames || !stream_) {
        return;
    }
    // One picture of the wrong size ends the export; skipping it would leave the stream a picture
    // short of frameTotal.
    if (picture.size() != stream_->bytesPerPicture()) {
        stopClipPictures();
        capturingFrames = false;
        stream_.reset();
        failFrames();
        return;
    }
    stream_->addPixels(std::move(picture), std::move(hold));
    rawReceived_ = stream_->added();
    // With a frameTotal of 90, the 89th picture returns here and the 90th goes on.
    if (static_cast<std::int64_t>(rawReceived_) < frameTotal) {
        return;
    }
    capturingFrames = false;
    // Every picture is in: the maker has nothing left to give.
    clipPictures_.reset();
    // Moving it out empties stream_, so a later dropStream() neither cancels the finishing stream
    // nor deletes its movie.
    std::shared_ptr<LiveFrames::Stream> finished = std::move(stream_);
    std::weak_ptr<LiveExportCoordinator> weak = weak_from_this();
    if (frameTarget_ == FrameTarget::video) {
        finished->finish([weak, movie = streamMovie_](const Result<>& encoded) {
            if (auto self = weak.lock()) {
                self->saveVideo(encoded, movie);
            }
        });
        return;
    }
    // Paths and options travel as copies, because the next beginFrames() may overwrite the members
    // while this movie is still being finished.
    finished->finish([weak, cover = streamCover_, coverName = streamCoverName_,
                      movie = streamMovie_, options = composedMovieOptions(), still = frameStill_,
                      advance = std::exchange(stillAhead_, nullptr)](const Result<>& encoded) {
        if (auto self = weak.lock()) {
            self->saveComposed(encoded, cover, coverName, movie, options, still, advance);
        }
    });
}

void LiveExportCoordinator::appendFrame(const JsonValue& body) {
    MainQueue::requireMainThread();
    auto b64 = Json::text(body, "b64");
    // A set stream_ means raw pictures are expected, so encoded frames are ignored.
    if (!b64 || !capturingFrames || stream_) {
        return;
    }
    auto bytes = Base64::decodeLenient(*b64);
    if (!bytes) {
        return;
    }
    // A picture too large for the encoder and a frame the collection cannot keep both end the
    // export, and failFrames() drops the frames gathered so far.
    if (!pictureFits(*bytes) || !frames.add(std::move(*bytes))) {
        capturingFrames = false;
        failFrames();
        return;
    }
    if (static_cast<std::int64_t>(frames.size()) >= frameTotal) {
        // Lowered first, so a surplus frame cannot start a second encoding.
        capturingFrames = false;
        encodeFramesAndSave();
    }
}

// Goes further than cancelFrames(), which leaves the photo in place for another attempt.
void LiveExportCoordinator::abandon() {
    cancelFrames();
    parts_.clear();
}

// Ends the capture silently, unlike failFrames(), which alerts. A movie whose last picture is
// already in is not stopped, as its stream has left stream_.
void LiveExportCoordinator::cancelFrames() {
    MainQueue::requireMainThread();
    dropStream();
    capturingFrames = false;
    frames.clear();
    stillAhead_.reset();
    dropVideoSound();
}

void LiveExportCoordinator::dropVideoSound() {
    // A Live Photo keeps its clip for the recorded movie it may fall back to; a video has no
    // fallback, and a later export the person muted must not pick the clip's sound up.
    if (frameTarget_ == FrameTarget::video) {
        parts_.erase("sound");
    }
}

// Clears the collected frames and alerts; lowering capturingFrames is left to each caller.
// frameTarget_ must be up to date, since it decides both the title and whether the sound is
// dropped.
void LiveExportCoordinator::failFrames() {
    frames.clear();
    dropVideoSound();
    if (onAlert) {
        onAlert(tr(frameTarget_ == FrameTarget::video ? videoFailureTitle : failureTitle),
                tr(framesFailure));
    }
}

void LiveExportCoordinator::encodeFramesAndSave() {
    FrameCollection::Taken taken = frames.take();
    const Part* photo = part("photo");
    if (!photo) {
        // take() passed the folder on, so it has to be removed here when nothing will be encoded.
        FrameCollection::removeSpilled(taken.spillFolder);
        return;
    }
    const fs::path cover = photo->file;
    const std::string coverName = photo->name;
    const std::string base(FileNames::withoutExtension(coverName));
    // Only the last component names the file, so a cover name with folders still lands in the
    // fresh folder.
    const fs::path movie = composedMoviePath(base);
    // The announcement was checked against the encoder's sizes.
    const int width = int(frameWidth), height = int(frameHeight);
    int fps = frameFPS > 1000 ? 1000 : int(frameFPS);
    std::weak_ptr<LiveExportCoordinator> weak = weak_from_this();
    LiveFrames::encode(std::move(taken.frames), width, height, fps, movie,
                       [weak, cover, coverName, movie, options = composedMovieOptions(),
                        still = frameStill_, spilled = taken.spillFolder](const Result<>& encoded) {
                           // Removed once the encoding has ended, and before the weak check, so
                           // the files go even when the coordinator no longer exists.
                           FrameCollection::removeSpilled(spilled);
                           if (auto self = weak.lock()) {
                               self->saveComposed(encoded, cover, coverName, movie, options, still);
                           }
                       });
}

LivePhotoMovie::LiveMovieOptions LiveExportCoordinator::composedMovieOptions() const {
    LivePhotoMovie::LiveMovieOptions options = frameMovie_;
    // The source clip's sound, sent beside the frames, cut to the frames' span.
    if (const Part* sound = part("sound"); sound && !sound->writer && !sound->failure) {
        // Only a clip that arrived whole is used; otherwise the movie is composed without its
        // sound. The start of the cut is already in frameMovie_.
        options.soundFrom = sound->file;
        // 60 frames at 30 per second take 2 seconds of sound; the max keeps a rate of 0 from
        // dividing.
        options.soundDuration = double(frameTotal) / double(std::max<std::int64_t>(frameFPS, 1));
    }
    return options;
}

void LiveExportCoordinator::saveComposed(const Result<>& encoded, const fs::path& cover,
                                         const std::string& coverName, const fs::path& movie,
                                         const LivePhotoMovie::LiveMovieOptions& movieOptions,
                                         const LivePhotoExport::StillOptions& stillOptions,
                                         std::shared_ptr<LivePhotoExport::StillInAdvance> advance) {
    // The parts stay after a failed encoding, so the photo and clip are still there for another
    // movie.
    if (!encoded) {
        if (onAlert) {
            onAlert(tr(failureTitle), tr(framesFailure));
        }
        return;
    }
    const std::string base(FileNames::withoutExtension(coverName));
    LivePhotoMovie::LiveMovieOptions options = movieOptions;
    // Strong from here on: the coordinator lives until the save has reported, even if its owner
    // lets go.
    auto self = shared_from_this();
    if (frameTarget_ == FrameTarget::motionPhoto) {
        MotionPhotoSave::save(
            cover, coverName, movie, options, stillOptions, [self](const Result<fs::path>& stored) {
                // The parts are dropped only when the save has ended, whichever way it went.
                self->parts_.clear();
                if (self->onSaved) {
                    // A failure reaches onSaved too, as false with an empty path, before the alert
                    // is raised.
                    self->onSaved(stored.ok(), stored.ok() ? *stored : fs::path());
                }
                if (!stored && self->onAlert) {
                    self->onAlert(tr(failureTitle), tr("动态照片没有存成：%@", stored.error()));
                }
            });
        return;
    }
    LivePhotoExport::save(
        cover, movie, coverName, base + ".mov", LivePhotoExport::MovieOrigin::recorded,
        [self, cover](const Result<fs::path>& outcome, const std::string& context) {
            self->parts_.clear();
            // self is still held here, so the weak reference that handleOutcome() takes can be
            // locked.
            handleOutcome(self, outcome, context, cover);
        },
        options, stillOptions, std::move(advance));
}

void LiveExportCoordinator::saveVideo(const Result<>& encoded, const fs::path& movie) {
    if (!encoded) {
        // The sound goes on this path as on the saved one below, so that a later export does not
        // pick it up.
        parts_.erase("sound");
        Log::warning("video from frames: %@", encoded.error());
        if (onAlert) {
            onAlert(tr(videoFailureTitle), tr(framesFailure));
        }
        return;
    }
    auto self = shared_from_this();
    LivePhotoExport::saveVideo(movie, [self](const Result<fs::path>& stored, const std::string&) {
        self->parts_.erase("sound");
        if (self->onSaved) {
            self->onSaved(stored.ok(), stored.ok() ? *stored : fs::path());
        }
        if (!stored && self->onAlert) {
            self->onAlert(tr(videoFailureTitle), tr("视频没有存成：%@", stored.error()));
        }
    });
}

// Shared end of the Live Photo saves from end() and saveComposed(). It is given a weak reference
// because the coordinator may be gone by then; only the callbacks depend on it, not the saving of
// the cover.
void LiveExportCoordinator::handleOutcome(const std::weak_ptr<LiveExportCoordinator>& weak,
                                          const Result<fs::path>& outcome,
                                          const std::string& context, const fs::path& cover) {
    auto self = weak.lock();
    if (self && self->onSaved) {
        self->onSaved(outcome.ok(), outcome.ok() ? *outcome : fs::path());
    }
    if (outcome.ok()) {
        return;
    }
    // Runs with or without a coordinator: when the pair could not be saved, the cover is still
    // sent to be saved as a plain photo.
    LivePhotoExport::saveStill(cover, {});
    if (self && self->onAlert) {
        self->onAlert(tr(failureTitle),
                      tr("封面已单独存成照片。原因：%@", outcome.error() + "（" + context + "）"));
    }
}

} // namespace lumo
