#pragma once

#include "media/movie/FfmpegSupport.h"
#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <string>

struct SwrContext;
struct AVAudioFifo;

namespace lumo::media {

class Muxer;

// Decodes one audio stream and encodes it as AAC (at most two channels) into a new stream of the
// muxer, in frames of the encoder's size.
class AudioTranscoder {
public:
    AudioTranscoder() = default;
    AudioTranscoder(const AudioTranscoder&) = delete;
    AudioTranscoder& operator=(const AudioTranscoder&) = delete;
    ~AudioTranscoder();

    Result<> open(const AVStream* in, Muxer& mux);

    // Decodes a packet of the input stream (nullptr: the end, flushing every stage) and writes
    // what the encoder gives out.
    Result<> feed(AVPacket* pkt, Muxer& mux);

    int inputIndex() const { return input_->index; }

private:
    Result<> convert(const AVFrame* in);
    // Encodes the buffered samples in whole frames; at the end also the last, shorter one.
    enum class Drain { wholeFrames, everything };
    Result<> drain(Muxer& mux, Drain what);
    Result<> encode(AVFrame* frame, Muxer& mux);

    const AVStream* input_ = nullptr;
    ffmpeg::Codec decoder_, encoder_;
    SwrContext* swr_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVStream* stream_ = nullptr;
    ffmpeg::Frame frame_{av_frame_alloc()};
    ffmpeg::Packet packet_{av_packet_alloc()};
    std::int64_t next_ = 0;
    bool started_ = false;
};

} // namespace lumo::media
