#pragma once

#include "media/movie/AffineTransform.h"
#include "media/movie/MediaTime.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

struct AVPacket;

namespace lumo {

// How the compressed samples of a video track are to be understood.
struct VideoSampleFormat {
    std::string codec;     // "h264", "hevc", ...
    std::string extradata; // decoder configuration (avcC / hvcC payload for movie files)
    int width = 0;         // coded size
    int height = 0;
    int sampleAspectNum = 0; // pixel aspect ratio, 0 when unknown
    int sampleAspectDen = 0;
    int colorPrimaries = 2; // ISO/IEC 23091-2 code points, 2 = unspecified
    int transferCharacteristics = 2;
    int matrixCoefficients = 2;
    bool fullRange = false;
    std::int32_t timeScale = 1; // units of the sample times below
    AffineTransform preferredTransform;
};

// How the compressed samples of a sound track are to be understood.
struct AudioSampleFormat {
    std::string codec;     // "aac", ...
    std::string extradata; // decoder configuration (AudioSpecificConfig for AAC)
    int channels = 0;
    int sampleRate = 0;
    std::int64_t bitRate = 0;   // 0 when unknown
    std::int32_t timeScale = 1; // units of the sample times
};

struct CompressedSample {
    const std::uint8_t* data = nullptr; // valid until the next call of next()
    std::size_t size = 0;
    std::int64_t decodeTime = 0; // in the format's time scale, on the track's timeline
    std::int64_t presentationTime = 0;
    std::int64_t duration = 0; // 0 when the container does not say
    bool sync = false;
};

// Pulls the compressed samples of one video or sound track in decode order, without decoding them.
// Only one sample is held at a time (a few more when the container gives no decode times and they
// are derived). Times are those of the track's presentation timeline (the container's edit list
// already applied), so a sample before the first edit has a negative presentation time.
class MovieSampleReader {
public:
    enum class Status { reading, completed, failed };

    // The first video track of movie; none when the file cannot be read or has no video track.
    static std::unique_ptr<MovieSampleReader>
    openFirstVideoTrack(const std::filesystem::path& movie);
    // The first sound track of movie; none when the file cannot be read or has no sound track.
    static std::unique_ptr<MovieSampleReader>
    openFirstAudioTrack(const std::filesystem::path& movie);
    ~MovieSampleReader();

    // The video track's format (after openFirstVideoTrack).
    const VideoSampleFormat& format() const { return format_; }
    // The sound track's format (after openFirstAudioTrack).
    const AudioSampleFormat& audioFormat() const { return audioFormat_; }
    // The movie's duration.
    MediaTime movieDuration() const { return duration_; }

    // The next sample, or false at the end of the track (status completed) or on a read error
    // (status failed).
    bool next(CompressedSample& sample);
    Status status() const { return status_; }

private:
    struct State;
    MovieSampleReader() = default;
    enum class Track { video, audio };
    static std::unique_ptr<MovieSampleReader> open(const std::filesystem::path& movie, Track track);
    int readPacket(AVPacket* pkt);
    std::unique_ptr<State> state_;
    VideoSampleFormat format_;
    AudioSampleFormat audioFormat_;
    MediaTime duration_;
    Status status_ = Status::reading;
};

} // namespace lumo
