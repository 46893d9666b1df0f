#pragma once

#include "liveexport/ClipPictures.h"
#include "liveexport/FrameCollection.h"
#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"
#include "platform/FileWriter.h"
#include "platform/Json.h"
#include "platform/ScriptTarget.h"

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lumo {

namespace LivePhotoExport {
class StillInAdvance;
}

// The native end of a Live Photo export that the page sends over the bridge: the cover, then the
// motion as a streamed movie or as numbered JPEG frames. One lives as long as the shell's view
// controller. Main thread only.
class LiveExportCoordinator : public std::enable_shared_from_this<LiveExportCoordinator> {
public:
    LiveExportCoordinator() = default;
    // A movie still being made goes, file and all (at quit its encoder may never get to it).
    ~LiveExportCoordinator();

    // The page's web view, the target of the export script.
    std::weak_ptr<ScriptTarget> webView;
    // Installed by the shell: shows an alert with these texts.
    std::function<void(const std::string& title, const std::string& message)> onAlert;
    // Observer of each save outcome, with the file in which the library keeps the still of a
    // saved Live Photo (empty on failure): the shell ends its progress and shows its notice.
    std::function<void(bool ok, const std::filesystem::path& still)> onSaved;

    // What the page said of the export it asked for ("exportLive"), for the exports that follow:
    // the opened file it was edited from (empty when the page named none, or a file it was never
    // given) and whether both halves leave the place out. The still takes that file's capture
    // time, camera, author and place, a movie the page composed its time and place.
    struct Origin {
        std::filesystem::path source;
        LocationPolicy location = LocationPolicy::keep;
    };
    Origin origin;

    // One part of the export, by kind ("photo" the cover, "video" the motion; other kinds are
    // kept but never used).
    struct Part {
        std::optional<FileWriter> writer; // while the part streams in; committed at its end
        std::filesystem::path file;       // where it is, once complete
        std::string name;                 // the name the page gave it
        std::string source;               // the page's source label
        std::optional<Error> failure;     // why it could not be written whole
    };

    // The part of that kind, or null.
    const Part* part(const std::string& kind) const;
    // Whether any part is known; how many are still streaming in.
    bool hasParts() const { return !parts_.empty(); }
    std::size_t streamingParts() const;

    // The frames announced by "liveFramesBegin", collected within a memory bound.
    FrameCollection frames{&LiveExportCoordinator::dir};
    std::int64_t frameTotal = 0;
    std::int64_t frameWidth = 0;
    std::int64_t frameHeight = 0;
    std::int64_t frameFPS = 30;
    bool capturingFrames = false;

    // Each takes the whole bridge message.
    void begin(const JsonValue& body);
    void append(const JsonValue& body);
    // The next bytes of the part of that kind ("liveChunk" decoded where the message lies).
    void appendBytes(const std::string& kind, std::span<const std::uint8_t> bytes);
    void end(const JsonValue& body);
    // An announcement of no frames or more than maxFrames, or of a size the encoder does not
    // take, and a frame that would pass the collection's limits or whose picture is larger than
    // the encoder takes, end the frames export as a failed encode does (alert, cover kept).
    //
    // An announcement may say where the frames begin in the source clip ("start", seconds) and
    // which moment of the movie the cover shows ("still", seconds from its start; else the
    // middle). A part of kind "sound" received before the last frame (the source clip) gives the
    // movie its sound, cut to the frames' span from "start".
    //
    // With "target" "motionPhoto" the cover and the composed movie are saved as one motion photo
    // (a photo in the library) instead of a Live Photo pair.
    //
    // With "target" "video" the raw frames become an H.264 MP4 video of their own, saved in the
    // library as a video under "name" (its extension made ".mp4"): no cover is needed, "fps" may
    // be fractional (29.97), up to maxVideoFrames may be announced, and a complete part of kind
    // "sound" gives it that clip's sound from "start" on for the frames' length. "plan" (a JSON
    // text: an array of [from, with, mix] triples, with -1 for none) makes each picture of the
    // video from the frames received: frame `from`, cross-faded by mix towards frame `with`; a
    // video with a plan has no sound. The announcement's promise answers {"frames": true} when the
    // frames are taken.
    //
    // An announcement with "format" "rgba" or "yuv420" starts a movie that is encoded while the
    // frames come in: each frame is then given to appendPixels raw (LiveFrames::PictureFormat).
    // A Live Photo or motion photo needs the cover first; without one the frames are discarded.
    void beginFrames(const JsonValue& body);
    void appendFrame(const JsonValue& body);
    // One raw frame of an "rgba" or "yuv420" announcement. hold is released once the encoder has
    // taken the frame (so a page that awaits its post is paced by the encoder), or at once when the
    // frame is not taken. A frame of another size ends the export as a failed encode does.
    void appendPixels(std::span<const std::uint8_t> rgba, std::shared_ptr<void> hold = {});
    // Makes the pictures of the current "rgba" or "yuv420" announcement from the clip sent before
    // it (the part "motion", else "sound"), graded through a colour table (tableSize nodes a side,
    // the bytes GradedPictures::readTable takes), instead of receiving them: picture i shows the
    // clip's frame at min(start + i / fps, last) seconds ("last" of body, with the announcement's
    // "start" and "fps"). answered runs once on the main queue: true when the clip was read and
    // the pictures are under way (the movie then ends as after its last frame), false when they
    // cannot be made so (no clip, a table or a clip that does not read, no such announcement):
    // the frames are then awaited from the page as before.
    void makePicturesFromClip(int tableSize, std::vector<std::uint8_t> table, const JsonValue& body,
                              std::function<void(bool made)> answered);
    // Observer of each picture made from the clip, for the shell's progress.
    std::function<void()> onPictureMade;
    // Whether the current announcement's pictures are being made from the clip.
    bool makingPictures() const { return clipPictures_ != nullptr; }

    // Frames received of the current announcement. Inline: the shell reads it for its progress
    // without linking the export code.
    std::size_t framesReceived() const { return rawFrames_ ? rawReceived_ : frames.size(); }

    // Stops collecting frames and drops those collected; streamed parts are kept.
    void cancelFrames();
    // The page that sent the export is gone: frames being collected and parts (streaming or
    // complete) are dropped; the files of complete parts stay in the temporary folder, as after a
    // failure, those of parts still streaming go. A movie already being encoded or saved finishes
    // on its own.
    void abandon();

    // A fresh folder "lumo-live-native/<milliseconds>" in the temporary directory (created; a
    // failure is left to the file that follows). Calls in the same millisecond share one.
    static std::filesystem::path dir();

    // The most frames one export may announce: a Live Photo's motion, and a video (an hour at 60
    // frames a second).
    static constexpr std::int64_t maxFrames = 120;
    static constexpr std::int64_t maxVideoFrames = 216000;

    // What the announced frames become.
    enum class FrameTarget { livePhoto, motionPhoto, video };
    FrameTarget frameTarget() const { return frameTarget_; }
    // The "format" of the raw frames being taken ("rgba" or "yuv420"); empty for JPEG frames.
    std::string rawFrameFormat() const {
        return !rawFrames_                                       ? ""
               : rawFormat_ == LiveFrames::PictureFormat::yuv420 ? "yuv420"
                                                                 : "rgba";
    }

private:
    std::map<std::string, Part> parts_;

    std::shared_ptr<LiveFrames::Stream> stream_;
    LivePhotoMovie::LiveMovieOptions frameMovie_; // from the announcement
    LivePhotoExport::StillOptions frameStill_;    // from the origin at the announcement
    FrameTarget frameTarget_ = FrameTarget::livePhoto;
    bool rawFrames_ = false; // the announcement was of raw frames
    LiveFrames::PictureFormat rawFormat_ = LiveFrames::PictureFormat::rgba;
    std::size_t rawReceived_ = 0;
    std::filesystem::path streamMovie_, streamCover_;
    std::string streamCoverName_;
    std::shared_ptr<LivePhotoExport::StillInAdvance> stillAhead_; // the raw frames' cover
    std::shared_ptr<ClipPictures> clipPictures_; // making the raw frames from the clip

    // Hands one raw picture to the movie; the export ends after the last.
    void takePicture(std::vector<std::uint8_t> picture, std::shared_ptr<void> hold);
    void stopClipPictures();
    // Stops the pictures and the movie being made from them, and removes its file.
    void dropStream();

    void encodeFramesAndSave();
    // Starts the movie of a video announcement; false when it cannot be made (told already).
    bool beginVideo(const JsonValue& body, LiveFrames::PictureFormat format);
    // Saves a finished video in the library.
    void saveVideo(const Result<>& encoded, const std::filesystem::path& movie);
    // The still-image time and sound that a movie composed from the announced frames gets.
    LivePhotoMovie::LiveMovieOptions composedMovieOptions() const;
    // Saves the cover with a movie composed from frames, once its encoding has ended.
    void saveComposed(const Result<>& encoded, const std::filesystem::path& cover,
                      const std::string& coverName, const std::filesystem::path& movie,
                      const LivePhotoMovie::LiveMovieOptions& movieOptions,
                      const LivePhotoExport::StillOptions& stillOptions,
                      std::shared_ptr<LivePhotoExport::StillInAdvance> advance = nullptr);
    // How the still of an export that starts now is prepared, from the origin.
    LivePhotoExport::StillOptions stillOptions() const;
    // Ends a frames export that cannot be made into a movie: drops the frames, tells the user.
    void failFrames();
    // A video's frames that will not be made: the clip sent for its sound goes too.
    void dropVideoSound();
    static void handleOutcome(const std::weak_ptr<LiveExportCoordinator>& weak,
                              const Result<std::filesystem::path>& outcome,
                              const std::string& context, const std::filesystem::path& cover);
};

namespace LiveExportScript {
// The script the shell evaluates in the page for "exportLive" (built in from LiveExportScript.js).
const std::string& text();
} // namespace LiveExportScript

} // namespace lumo
