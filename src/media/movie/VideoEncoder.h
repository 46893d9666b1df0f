#pragma once

#include "media/movie/FfmpegSupport.h"
#include "platform/Result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lumo::media {

class Muxer;

// H.264 encoding (x264) into a new video stream of the muxer.
class VideoEncoder {
public:
    // colorsFrom gives the colour description and the pixel aspect ratio to keep.
    Result<> open(Muxer& mux, int width, int height, AVRational timeBase, AVRational frameRate,
                  const AVCodecParameters* colorsFrom);

    AVStream* stream() { return stream_; }
    AVCodecContext* context() { return ctx_.get(); }

    // Sends a frame lasting duration (encoder time base; nullptr flushes) and writes every packet
    // that comes out, each with the duration of its picture so that the movie ends where the last
    // picture does.
    Result<> encode(AVFrame* frame, std::int64_t duration, Muxer& mux);

private:
    std::map<std::int64_t, std::int64_t> durations_;
    ffmpeg::Codec ctx_;
    ffmpeg::Packet packet_{av_packet_alloc()};
    AVStream* stream_ = nullptr;
};

} // namespace lumo::media
