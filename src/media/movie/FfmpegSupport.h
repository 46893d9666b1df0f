#pragma once
// Ownership helpers for FFmpeg objects, private to the media services.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "media/movie/AffineTransform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace lumo::ffmpeg {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

inline std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// FFmpeg's own messages stay off the terminal; failures come back as our error texts.
inline void quietLogs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Opens a movie for reading. Stream parameters come from the header when it has them all (movie
// files do), so the costly probe by decoding runs only for containers that need it.
inline Input openInput(const char* path) {
    quietLogs();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) {
        return nullptr;
    }
    Input input(raw);
    bool complete = input->nb_streams > 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* p = input->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO &&
            (p->codec_id == AV_CODEC_ID_NONE || p->width <= 0 || p->height <= 0)) {
            complete = false;
        }
        if (p->codec_type == AVMEDIA_TYPE_AUDIO &&
            (p->codec_id == AV_CODEC_ID_NONE || p->sample_rate <= 0 ||
             p->ch_layout.nb_channels <= 0)) {
            complete = false;
        }
    }
    if (!complete || input->duration == AV_NOPTS_VALUE) {
        if (avformat_find_stream_info(input.get(), nullptr) < 0) {
            return nullptr;
        }
    }
    return input;
}

inline AffineTransform preferredTransform(const AVStream* st) {
    const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!side) {
        return AffineTransform::identity();
    }
    std::array<std::int32_t, 9> m;
    std::memcpy(m.data(), side, sizeof(std::int32_t) * 9);
    return AffineTransform::fromTrackMatrix(m);
}

// The pixel aspect ratio of a video stream: the container's (a QuickTime 'pasp' box, Matroska's
// display size), else the bitstream's; {0, 1} when neither says.
inline AVRational sampleAspect(const AVStream* st) {
    AVRational r = st->sample_aspect_ratio;
    if (r.num <= 0 || r.den <= 0) {
        r = st->codecpar->sample_aspect_ratio;
    }
    return r.num > 0 && r.den > 0 ? r : AVRational{0, 1};
}

inline bool isAttachedPicture(const AVStream* st) {
    return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// The first video stream that is a real track (not cover art), or -1.
inline int firstVideoStream(const AVFormatContext* input) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isAttachedPicture(st)) {
            return int(i);
        }
    }
    return -1;
}

// The movie's duration in microseconds (the container's, else the longest stream's), 0 if unknown.
inline std::int64_t durationMicroseconds(const AVFormatContext* input) {
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        return input->duration;
    }
    std::int64_t longest = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (st->duration != AV_NOPTS_VALUE) {
            longest = std::max(longest, av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q));
        }
    }
    return longest;
}

} // namespace lumo::ffmpeg
