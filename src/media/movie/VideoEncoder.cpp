/*
 * Configures x264 and turns frames into packets of one video stream in the muxer.
 * VideoEncoder::open must succeed before encode is called, since it creates both the codec context
 * and the stream. encode remembers each positive duration under the frame's timestamp, then hands
 * the muxer whatever packets are ready, which may belong to earlier frames. A null frame ends the
 * input and releases the rest.
 */
#include "VideoEncoder.h"

#include "ExportSupport.h"
#include "Muxer.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>

namespace lumo::media {
namespace {

// x264 settings of the high-quality preset: constant quality close to transparent, a key frame
// every second of frames.
constexpr const char* x264Preset = "fast";
constexpr const char* x264Crf = "16";

} // namespace

Result<> VideoEncoder::open(Muxer& mux, int width, int height, AVRational timeBase,
                            AVRational frameRate, const AVCodecParameters* colorsFrom) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        return Error{tr("没有 H.264 编码器")};
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    ctx_->width = width;
    ctx_->height = height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = timeBase;
    ctx_->framerate = frameRate;
    ctx_->sample_aspect_ratio = {1, 1};
    if (colorsFrom && colorsFrom->sample_aspect_ratio.num > 0 &&
        colorsFrom->sample_aspect_ratio.den > 0) {
        ctx_->sample_aspect_ratio = colorsFrom->sample_aspect_ratio;
    }
    // One second of frames, rounded: 30000/1001 gives 30, and 1/4 frame per second rounds to 0 and
    // is raised to 1. Without a usable rate the distance is 30.
    int gop = frameRate.num > 0 && frameRate.den > 0
                  ? std::max(1, int(std::lround(av_q2d(frameRate))))
                  : 30;
    ctx_->gop_size = gop;
    if (colorsFrom) {
        ctx_->color_primaries = colorsFrom->color_primaries;
        ctx_->color_trc = colorsFrom->color_trc;
        ctx_->colorspace = colorsFrom->color_space;
    }
    ctx_->color_range = AVCOL_RANGE_MPEG;
    // The flag has to be set before avcodec_open2, which then puts the parameter sets into
    // extradata instead of repeating them in the stream.
    if (mux.needsGlobalHeader()) {
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", x264Preset, 0);
    av_dict_set(&opts, "crf", x264Crf, 0);
    av_dict_set(&opts, "profile", "high", 0);
    int rc = avcodec_open2(ctx_.get(), codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        return Error{describe(tr("无法打开 H.264 编码器："), rc)};
    }
    stream_ = avformat_new_stream(mux.context(), nullptr);
    if (!stream_) {
        return Error{tr("无法创建视频轨道")};
    }
    // Copied after opening, because the extradata the track needs exists only then.
    avcodec_parameters_from_context(stream_->codecpar, ctx_.get());
    stream_->time_base = timeBase;
    return {};
}

Result<> VideoEncoder::encode(AVFrame* frame, std::int64_t duration, Muxer& mux) {
    if (frame && duration > 0) {
        durations_[frame->pts] = duration;
    }
    int rc = avcodec_send_frame(ctx_.get(), frame);
    if (rc < 0) {
        return Error{describe(tr("编码失败："), rc)};
    }
    // One frame may yield no packet or several. EAGAIN means the encoder wants more input, EOF
    // that a flush is complete; both are normal ends.
    for (;;) {
        rc = avcodec_receive_packet(ctx_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return {};
        }
        if (rc < 0) {
            return Error{describe(tr("编码失败："), rc)};
        }
        // Lookahead and B-frames make packets come out late and in decoding order, so the duration
        // is looked up by timestamp and not taken from the frame just sent. Erasing the entry
        // keeps the map as small as the encoder's backlog.
        if (auto it = durations_.find(packet_->pts); it != durations_.end()) {
            packet_->duration = it->second;
            durations_.erase(it);
        }
        // The muxer may have changed the stream's time base when it started. The duration is
        // filled in beforehand so that it is converted as well: 1 in units of 1/25 becomes 512 in
        // units of 1/12800.
        av_packet_rescale_ts(packet_.get(), ctx_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        if (auto done = mux.write(packet_.get()); !done) {
            return done;
        }
    }
}

} // namespace lumo::media
