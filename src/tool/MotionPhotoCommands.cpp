// Motion photos: a Live Photo pair made into one motion photo, and a motion photo taken apart
// into a Live Photo pair bound by one content identifier.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"
#include "media/image/MotionPhoto.h"
#include "media/movie/MovieMetadata.h"
#include "media/movie/Mp4Remux.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Uuid.h"
#include "platform/WorkFolder.h"

#include <glib.h>

#include <cmath>
#include <cstdio>

namespace {

namespace fs = std::filesystem;
using namespace lumo::tool;

const char* const motionPhotoUsage =
    "motion-photo make STILL MOVIE --out FILE | motion-photo split FILE --out-dir DIR\n"
    "  make:  writes one JPEG motion photo (the movie as MP4 appended, described in XMP) from a\n"
    "         Live Photo's still and movie; the movie's still-image time becomes the photo's\n"
    "         presentation timestamp.\n"
    "  split: writes the motion photo's still (HEIC) and movie (QuickTime with the still-image\n"
    "         time) into DIR, bound by a new content identifier, and prints both paths.";

// Order matters here: both inputs are checked and the still is made a JPEG before anything is
// written beside the output. The movie is then remuxed into a scratch file, read back whole and
// joined to the still in memory.
int make(const Arguments& parsed) {
    // Three operands because the word "make" is itself operands[0]. Once this test has passed,
    // --out can be dereferenced further down.
    if (parsed.operands.size() != 3 || !parsed.option("--out")) {
        return usageError(motionPhotoUsage);
    }
    const fs::path still = parsed.operands[1], movie = parsed.operands[2];
    auto stillBytes = readInput(still);
    if (!stillBytes) {
        return fail(stillBytes.error());
    }
    if (auto problem = inputProblem(movie)) {
        return fail(movie.string() + ": " + *problem);
    }
    if (imageFormat(movie) != lumo::ImageFormat::Unknown) {
        return fail(movie.string() + ": is an image, not a movie");
    }
    std::string jpeg;
    // A still that is already JPEG keeps its bytes untouched; anything else goes through asJpeg
    // first, since compose is given a JPEG.
    if (imageFormat(still) == lumo::ImageFormat::Jpeg) {
        jpeg = std::move(*stillBytes);
    } else {
        auto converted = lumo::LivePhotoExport::asJpeg(
            std::span(reinterpret_cast<const uint8_t*>(stillBytes->data()), stillBytes->size()),
            92);
        if (!converted) {
            return fail(still.string() + ": not an image");
        }
        jpeg.assign(converted->begin(), converted->end());
    }
    // -1 stays when the movie has no still-image time or its time scale is not positive; the test
    // also keeps the division below from a zero divisor.
    std::int64_t pts = -1;
    if (auto marker = lumo::MovieMetadata::stillImageTime(movie); marker && marker->timeScale > 0) {
        // Ticks become microseconds: time 900 at time scale 600 gives 1,500,000. Going through
        // double keeps the fraction and avoids overflow in the multiplication.
        pts = std::llround(double(marker->time) * 1e6 / marker->timeScale);
    }
    const fs::path out = *parsed.option("--out");
    // Only the scratch path of this pending file is used. It is never moved to its target, so an
    // existing .mp4 with the output's stem is left alone.
    auto scratch = PendingFile::beside(out.parent_path() / (out.stem().string() + ".mp4"));
    if (!scratch) {
        return fail(scratch.error());
    }
    if (auto remuxed = lumo::Mp4Remux::videoAndSound(movie, scratch->path()); !remuxed) {
        return fail(movie.string() + ": " + remuxed.error());
    }
    auto mp4 = lumo::Files::read(scratch->path());
    if (!mp4) {
        return fail(mp4.error());
    }
    auto composed = lumo::MotionPhoto::compose(jpeg, *mp4, pts);
    if (!composed) {
        return fail(composed.error());
    }
    if (auto written = writeOutput(out, *composed); !written) {
        return fail(written.error());
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

// The embedded still and movie are first cut out into a scratch folder inside DIR, then each is
// given the same new identifier, and only the finished pair is copied into DIR itself.
int split(const Arguments& parsed) {
    if (parsed.operands.size() != 2 || !parsed.option("--out-dir")) {
        return usageError(motionPhotoUsage);
    }
    const fs::path file = parsed.operands[1];
    const fs::path dir = *parsed.option("--out-dir");
    auto bytes = readInput(file);
    if (!bytes) {
        return fail(bytes.error());
    }
    // A view into bytes, not a copy, so bytes must stay alive and unchanged until both parts have
    // been written.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    auto layout = lumo::MotionPhoto::read(data);
    if (!layout) {
        return fail(file.string() + ": not a motion photo (no XMP description or no movie)");
    }
    std::string stem = file.stem().string();
    // A stem that is nothing but ".MP" is kept, as cutting it would leave an empty name.
    if (stem.size() > 3 && stem.ends_with(".MP")) {
        stem.resize(stem.size() - 3); // PXL_1.MP.jpg gives PXL_1
    }
    auto scratch = lumo::WorkFolder::create(dir, lumo::WorkFolder::partialPrefix);
    if (!scratch) {
        return fail(scratch.error());
    }
    const fs::path still = scratch->path() / (stem + ".jpg");
    const fs::path video = scratch->path() / (stem + ".mp4");
    if (!lumo::Files::writeAtomically(still, lumo::MotionPhoto::primaryImage(data, *layout)) ||
        !lumo::Files::writeAtomically(
            video, std::string_view(bytes->data() + layout->videoOffset, layout->videoLength))) {
        return fail("cannot write into " + dir.string());
    }
    const std::string identifier = lumo::Uuid::random();
    lumo::LivePhotoMovie::LiveMovieOptions options;
    // Microseconds back to seconds, so 1,500,000 becomes 1.5. Without a timestamp the option keeps
    // its default.
    if (layout->presentationTimestampUs) {
        options.stillTime = double(*layout->presentationTimestampUs) / 1e6;
    }
    options.soundFrom = video; // the motion photo's sound stays with its movie
    // Must come before addMetadata, whose completion is awaited by running the main context on
    // this thread.
    lumo::MainQueue::markMainThread();
    // Two layers: the optional is empty until the callback has run, and the Result inside it tells
    // success from failure.
    std::optional<lumo::Result<fs::path>> movie;
    lumo::LivePhotoMovie::addMetadata(
        video, identifier, [&](lumo::Result<fs::path> out) { movie = std::move(out); }, options);
    // Blocks in the main context until an event arrives, then looks again. The callback writes to
    // a local variable, so the function must not return before it has run.
    while (!movie) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!*movie) {
        return fail(file.string() +
                    ": the movie cannot be made a Live Photo movie: " + movie->error());
    }
    auto prepared = lumo::LivePhotoExport::prepare(still, stem + ".jpg", identifier);
    // Getting the input path back means no new still was made, so it counts as a failure here.
    if (prepared.file == still) {
        return fail(file.string() + ": the still cannot be prepared");
    }
    const fs::path stillOut = dir / prepared.name;
    const fs::path movieOut = dir / (stem + ".mov");
    std::error_code ec;
    // Both names are checked before either file is copied, so one taken name stops the command
    // with neither half in DIR.
    for (const fs::path& taken : {stillOut, movieOut}) {
        if (fs::exists(taken, ec)) {
            return fail(taken.string() + ": already there");
        }
    }
    fs::copy_file(prepared.file, stillOut, ec);
    if (!ec) {
        fs::copy_file(**movie, movieOut, ec);
    }
    fs::remove(**movie, ec);
    if (ec) {
        return fail("cannot write into " + dir.string() + ": " + ec.message());
    }
    std::printf("%s\n%s\n", stillOut.c_str(), movieOut.c_str());
    return 0;
}

// The subcommand is operands[0], not args[0], so options may also come before it. Both options are
// accepted for either subcommand, and each one checks for the one it needs.
int motionPhoto(const std::vector<std::string>& args) {
    auto parsed = parseArguments(args, {"--out", "--out-dir"});
    if (!parsed || parsed->operands.empty()) {
        return usageError(motionPhotoUsage);
    }
    if (parsed->operands[0] == "make") {
        return make(*parsed);
    }
    if (parsed->operands[0] == "split") {
        return split(*parsed);
    }
    return usageError(motionPhotoUsage);
}

} // namespace

LUMO_TOOL_COMMAND("motion-photo", motionPhotoUsage, motionPhoto);
