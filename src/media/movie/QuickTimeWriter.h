#pragma once

#include "media/movie/AffineTransform.h"
#include "media/movie/MediaTime.h"
#include "media/movie/MovieMetadata.h"
#include "media/movie/MovieSampleReader.h"
#include "platform/WorkFolder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

// The copied video track of a Live Photo movie.
struct QuickTimeVideoTrack {
    std::string sampleEntry;      // one complete sample description entry ('avc1' with 'avcC', ...)
    std::int32_t timeScale = 600; // the samples' time scale
    SizeF size;                   // track dimensions
    AffineTransform matrix;       // track matrix (how the frame is shown)
};

// The copied sound track of a Live Photo movie.
struct QuickTimeAudioTrack {
    std::string sampleEntry; // one complete sound sample description entry ('mp4a' with 'esds')
    std::int32_t timeScale = 0;
};

// Writes a QuickTime movie holding one video track and optionally one sound track of compressed
// samples, as they are handed in, plus optional Live Photo metadata: a 'mebx' timed metadata track
// with one still-image-time sample and movie-level 'mdta' items (the content identifier, when and
// where the movie was taken). Sample
// data streams straight to the file; only the sample tables are kept until finish() writes the
// movie header at the end.
//
// Times are copied exactly: each sample keeps its decode time and its presentation time. The
// media timeline starts at the first decode time, and an edit list puts every sample at its
// presentation time on the movie timeline, which starts at zero.
class QuickTimeWriter {
public:
    // Starts the movie for path (which must not exist). It is written in a work folder beside path
    // and takes path's name once finished. None when it cannot be created.
    static std::unique_ptr<QuickTimeWriter> create(const std::filesystem::path& path,
                                                   QuickTimeVideoTrack video);
    ~QuickTimeWriter(); // an unfinished movie is cancelled

    // The sample description entry for copied samples of this format; none for formats a Live
    // Photo movie does not carry (only H.264 and HEVC in their movie-file form are taken).
    static std::optional<std::string> videoSampleEntry(const VideoSampleFormat& format);
    // The same for sound: AAC only.
    static std::optional<std::string> audioSampleEntry(const AudioSampleFormat& format);

    // Adds the sound track; before the first sample of either track. False when the track is
    // unusable or samples were already written.
    bool setAudioTrack(QuickTimeAudioTrack audio);

    // A movie-level item in the 'mdta' key space holding UTF-8 text; an item already set under
    // key is replaced. Items are written in the order they were first set.
    void setMovieItem(std::string key, std::string value);
    void setContentIdentifier(std::string identifier) {
        setMovieItem(std::string(MovieMetadata::contentIdentifierKey), std::move(identifier));
    }
    // The creation and modification times of the movie and track headers, seconds since 1970
    // (UTC): when the movie was taken. Without, the time of writing.
    void setCreationTime(std::int64_t unixSeconds) { creationTime_ = unixSeconds; }
    // One still-image-time sample holding value, shown from start for duration.
    void setStillImageTime(std::int8_t value, MediaTime start, MediaTime duration);
    // The same, shown from the middle of the video track as written (half the time at which its
    // last picture ends on the movie timeline).
    void setStillImageTimeAtMiddle(std::int8_t value, MediaTime duration);

    // False when the sample cannot be written: a write error, or a decode time that is not later
    // than the previous sample's.
    bool appendVideoSample(const CompressedSample& sample);
    // The same for the sound track; the caller interleaves the two tracks' samples by time.
    bool appendAudioSample(const CompressedSample& sample);

    // Writes the metadata sample and the movie header, closes the file and puts it at the path
    // given to create. False on any error, in which case nothing is left.
    bool finish();
    // Closes and removes the file.
    void cancel();

    // The video track's ID (the metadata track follows it).
    static constexpr std::uint32_t videoTrackId = 1;
    static constexpr std::uint32_t metadataTrackId = 2;
    static constexpr std::uint32_t audioTrackId = 3;

private:
    struct SampleRecord {
        std::uint64_t offset;
        std::uint32_t size;
        std::int64_t decodeTime;
        std::int64_t presentationTime;
        std::int64_t duration;
        bool sync;
    };
    struct StillImageTime {
        std::int8_t value;
        std::optional<MediaTime> start; // none: the middle of the video track
        MediaTime duration;
    };

    QuickTimeWriter() = default;
    bool writeBytes(const void* data, std::size_t size);
    bool flush();
    bool append(std::vector<SampleRecord>& samples, const CompressedSample& sample);
    std::string movieHeader(std::uint64_t metadataSampleOffset) const;
    void close();

    std::filesystem::path path_;    // where the finished movie goes
    std::filesystem::path partial_; // where it is written
    std::optional<WorkFolder> folder_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::uint64_t position_ = 0; // file offset of the next byte written
    QuickTimeVideoTrack video_;
    std::vector<SampleRecord> samples_;
    std::optional<QuickTimeAudioTrack> audio_;
    std::vector<SampleRecord> audioSamples_;
    std::vector<std::pair<std::string, std::string>> movieItems_;
    std::optional<std::int64_t> creationTime_;
    std::optional<StillImageTime> stillImageTime_;
    bool finished_ = false;
};

} // namespace lumo
