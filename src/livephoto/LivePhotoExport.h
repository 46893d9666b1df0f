#pragma once
// Saving a still and a movie to the photo library as one Live Photo, a Live Photo pair taken from
// a zip archive, and a plain photo as the fallback.

#include "livephoto/LivePhotoMovie.h"
#include "livephoto/MovieExport.h"
#include "livephoto/StillPreparation.h"
#include "platform/Result.h"
#include "zip/MiniZip.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumo::LivePhotoExport {

// Called once, on the main queue: on success the file in which the library keeps the still (so
// that the person can be told its name), else the reason; and the save's note (which identifier
// was used, or for a recorded movie the diagnostics of the finished pair; empty when the save
// stopped before choosing an identifier).
using Completion =
    std::function<void(const Result<std::filesystem::path>& stored, const std::string& context)>;

// Where a Live Photo's movie comes from: a movie as it was taken (a pair's), or one the page
// recorded frame by frame.
enum class MovieOrigin { taken, recorded };

// A still prepared (StillPreparation's prepare) with a new content identifier while the movie it
// goes with is still being made, so that a save need not wait for it after the movie is done.
class StillInAdvance {
public:
    // Starts preparing photo on the worker pool; returns at once.
    static std::shared_ptr<StillInAdvance> start(const std::filesystem::path& photo,
                                                 const std::string& photoName,
                                                 const StillOptions& options);
    const std::string& identifier() const { return identifier_; }
    // Calls use with the prepared still once it is ready: at once, on the calling thread, when it
    // is, else on the pool thread that prepared it. Once only.
    void whenReady(std::function<void(PreparedStill)> use);

private:
    std::string identifier_;
    std::mutex mutex_;
    std::optional<PreparedStill> still_;
    std::function<void(PreparedStill)> waiting_;
};

// Adds one Live Photo from photo (any still the image service decodes) and video (QuickTime or
// MPEG-4): add-only access, the content identifier (the movie's own, else a new one), the still
// re-encoded with it, the movie brought to Live Photo form (re-framed and rewritten when it was
// recorded, else only converted to QuickTime), one asset from a photo and a paired-video resource.
// A recorded movie is rewritten with movieOptions (still-image time, sound from the source clip).
// The still is prepared with stillOptions; when they name the photo it was edited from, a recorded
// movie also takes that photo's time and place where it says none itself, so both halves tell one
// moment. movieOptions' location rules the movie's place, a taken movie's too. A recorded movie
// without an identifier of its own takes that of advance (a still of photo started with the same
// stillOptions), whose still is then used instead of preparing one.
// Returns at once. Each save's completion carries its own reason and note, so saves may overlap.
void save(const std::filesystem::path& photo, const std::filesystem::path& video,
          const std::string& photoName, const std::string& videoName, MovieOrigin origin,
          Completion completion, LivePhotoMovie::LiveMovieOptions movieOptions = {},
          StillOptions stillOptions = {}, std::shared_ptr<StillInAdvance> advance = nullptr);

// Diagnostics only, shared by all saves (decisions use the completion's outcome): the reason of
// the latest failed save (empty until one failed), and the note of the latest save.
std::string lastError();
std::string lastContext();

// Takes a streamed zip archive that holds a Live Photo pair (saved as a Live Photo) or a single
// still (saved as a plain photo). Returns at once: the archive is read, the pair chosen, a still
// converted when it must be and the scratch files written on the worker pool. taken then runs on
// the main queue: true when a save was started, and completion follows once, later, on the main
// queue; false when the archive is unreadable or holds no usable entries, and completion is never
// called.
void saveIfPair(const std::filesystem::path& zipURL, Completion completion,
                std::function<void(bool taken)> taken);

// Adds the image to the library as a plain photo once add-only access is granted; completion (if
// any) gets the library's answer on the main queue, with no note. Leaves lastError() and
// lastContext() alone.
void saveStill(const std::filesystem::path& url, Completion completion);
// The same for a movie, added as a video; on success the file in which the library keeps it.
void saveVideo(const std::filesystem::path& url, Completion completion);

namespace detail {

// The movie's target size for a still of width x height: the longer side brought down to 1440
// (rounded, halves away from zero), never up.
std::pair<int, int> movieTargetSize(int width, int height);

// The stored pixel size of an image file; 0 x 0 when it cannot be read.
std::pair<int, int> pixelSize(const std::filesystem::path& image);

// The validation of a pair: "预检通过", "预检失败：<reason>", or "预检未知" when the check has not
// answered within timeout.
std::string preflight(const std::filesystem::path& movie, const std::filesystem::path& still,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "静帧 W×H｜轨道 n｜动态 w×h｜时长 d.dds｜<validation>".
std::string diagnostics(const std::filesystem::path& still, const std::filesystem::path& movie,
                        const std::string& validation);

// The lower-cased extension of the last path component ("" when there is none).
std::string lowerExtension(const std::string& name);
// The last path component without its last extension.
std::string stemOf(const std::string& name);

// What an archive holds for saving: the first usable still and movie in archive order (entries
// above 1024 bytes with a still or movie extension), and how many stills there were.
struct PairSelection {
    const ZipItem* still = nullptr;
    const ZipItem* movie = nullptr;
    std::size_t stillCount = 0;
};
PairSelection selectPair(const std::vector<ZipItem>& items);

} // namespace detail

} // namespace lumo::LivePhotoExport
