#pragma once

#include "media/LocationPolicy.h"
#include "media/movie/AffineTransform.h"
#include "media/movie/MediaTime.h"
#include "platform/Result.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

enum class ExportPreset {
    passthrough,    // container change: every track's samples copied as they are
    highestQuality, // video re-encoded as H.264 at high quality, audio as AAC
};

// The fixed names of the presets, as they appear in failure texts.
std::string_view exportPresetName(ExportPreset preset);

// Renders the first video track through a transform into frames of a fixed size and rate.
struct VideoComposition {
    int renderWidth = 0;
    int renderHeight = 0;
    // Maps the track's natural frame (coded size with the pixel aspect ratio applied) into the
    // render frame. Rotations by quarter turns, mirroring, scaling and translation are supported.
    AffineTransform transform;
    int frameRate = 30; // frames per second of the output
    MediaTime duration; // how much of the track, from zero; zero time scale = the movie's length
};

// Writes a movie as a new QuickTime file, the way a platform export session does: the preset
// chooses between copying the samples and re-encoding, and an optional video composition turns the
// export into a render of the first video track alone. Exports run on the worker pool and
// complete on the caller's sequence (Sequence.h).
class MovieExportSession : public std::enable_shared_from_this<MovieExportSession> {
public:
    enum class Status {
        unknown = 0,
        waiting = 1,
        exporting = 2,
        completed = 3,
        failed = 4,
        cancelled = 5
    };
    // Called once, on the sequence that started the export, when the status has become completed
    // or failed: success, or the failure.
    using Completion = std::function<void(Result<> exported)>;

    // None when the preset cannot export this movie at all (unreadable file; for the pass-through
    // preset no track that a QuickTime movie can hold; for the high-quality preset no decodable
    // video track or no H.264 encoder).
    static std::shared_ptr<MovieExportSession> create(const std::filesystem::path& movie,
                                                      ExportPreset preset);
    ~MovieExportSession();

    // High-quality preset only: render the first video track through composition and drop every
    // other track.
    void setVideoComposition(VideoComposition composition);

    // Whether the movie's place goes into the new file with its other metadata (kept unless
    // the person removes it).
    void setLocationPolicy(LocationPolicy location) { location_ = location; }

    // Writes the movie to output (any file there is removed first). A failed export leaves no
    // file at output.
    void exportAsynchronously(const std::filesystem::path& output, Completion completion);

    Status status() const { return status_.load(); }

private:
    struct State;
    MovieExportSession() = default;
    Result<> run(const std::filesystem::path& output);

    std::unique_ptr<State> state_;
    ExportPreset preset_ = ExportPreset::passthrough;
    std::optional<VideoComposition> composition_;
    LocationPolicy location_ = LocationPolicy::keep;
    std::atomic<Status> status_{Status::unknown};
};

} // namespace lumo
