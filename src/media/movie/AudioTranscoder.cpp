/*
 * Turns the packets of one audio stream into AAC packets in the muxer. Samples pass from the
 * decoder through the resampler into a FIFO, which evens out the differing frame sizes, and from
 * there to the encoder in the size it wants. Open must succeed before the first feed, and a feed
 * with a null packet must come last, since it empties the stages in that same order. Output times
 * come from a running sample count that starts at the first decoded frame's timestamp.
 */
#include "AudioTranscoder.h"

#include "ExportSupport.h"
#include "Muxer.h"
#include "platform/Text.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

namespace lumo::media {

// Both handles may still be null here, when open was not called or stopped early. The output
// stream belongs to the muxer's context and is not freed.
AudioTranscoder::~AudioTranscoder() {
    swr_free(&swr_);
    if (fifo_) {
        av_audio_fifo_free(fifo_);
    }
}

Result<> AudioTranscoder::open(const AVStream* in, Muxer& mux) {
    // Borrowed, not copied: the input stream must stay alive while packets are fed, as its time
    // base is read then.
    input_ = in;
    decoder_ = openDecoder(in);
    if (!decoder_) {
        return Error{tr("无法解码音频")};
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        return Error{tr("没有 AAC 编码器")};
    }
    encoder_.reset(avcodec_alloc_context3(codec));
    // The source's rate is kept if the encoder lists it; otherwise, or without a list, the output
    // is resampled to 48000.
    int rate = 48000;
    for (const int* r = codec->supported_samplerates; r && *r; ++r) {
        if (*r == decoder_->sample_rate) {
            rate = *r;
        }
    }
    encoder_->sample_rate = rate;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    int channels = decoder_->ch_layout.nb_channels;
    // More than two channels are mixed down to stereo, and a missing count is taken as mono: 6
    // gives 2, 0 gives 1.
    if (channels <= 0 || channels > 2) {
        channels = channels > 2 ? 2 : 1;
    }
    av_channel_layout_default(&encoder_->ch_layout, channels);
    encoder_->bit_rate = 128000 * channels;
    // One tick is one sample, which lets next_ serve both as sample count and as timestamp.
    encoder_->time_base = {1, rate};
    // This flag has to be set before the encoder is opened, because that is when the codec's
    // header data is produced.
    if (mux.needsGlobalHeader()) {
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    int rc = avcodec_open2(encoder_.get(), codec, nullptr);
    if (rc < 0) {
        return Error{describe(tr("无法打开 AAC 编码器："), rc)};
    }
    AVChannelLayout inLayout;
    if (decoder_->ch_layout.nb_channels > 0 &&
        decoder_->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_copy(&inLayout, &decoder_->ch_layout);
    } else {
        av_channel_layout_default(&inLayout, std::max(1, decoder_->ch_layout.nb_channels));
    }
    rc = swr_alloc_set_opts2(&swr_, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &inLayout,
                             decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || swr_init(swr_) < 0) {
        return Error{tr("无法转换音频")};
    }
    // 4096 is only the starting size; the FIFO grows when a write needs more room.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096);
    stream_ = avformat_new_stream(mux.context(), nullptr);
    if (!fifo_ || !stream_) {
        return Error{tr("内存不足")};
    }
    avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
    stream_->time_base = encoder_->time_base;
    av_dict_copy(&stream_->metadata, in->metadata, 0);
    return {};
}

Result<> AudioTranscoder::feed(AVPacket* pkt, Muxer& mux) {
    int rc = avcodec_send_packet(decoder_.get(), pkt);
    // A damaged packet is not fatal: it is skipped and decoding carries on with the next.
    if (rc < 0 && rc != AVERROR_INVALIDDATA) {
        return Error{describe(tr("解码音频失败："), rc)};
    }
    for (;;) {
        rc = avcodec_receive_frame(decoder_.get(), frame_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            return Error{describe(tr("解码音频失败："), rc)};
        }
        // Only the first frame's timestamp is used; later ones follow from the samples written. A
        // start of 45000 in a 1/90000 time base becomes 24000 at 48000 Hz.
        if (!started_) {
            std::int64_t ts = frame_->best_effort_timestamp;
            next_ =
                ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, input_->time_base, encoder_->time_base);
            started_ = true;
        }
        if (auto done = convert(frame_.get()); !done) {
            return done;
        }
        av_frame_unref(frame_.get());
        if (auto done = drain(mux, Drain::wholeFrames); !done) {
            return done;
        }
    }
    // The order matters: the resampler's held-back samples must reach the FIFO before it is
    // emptied, and the encoder accepts no more frames once it has been given null.
    if (!pkt) {
        if (auto done = convert(nullptr); !done) {
            return done;
        }
        if (auto done = drain(mux, Drain::everything); !done) {
            return done;
        }
        return encode(nullptr, mux);
    }
    return {};
}

Result<> AudioTranscoder::convert(const AVFrame* in) {
    // An upper bound that includes samples the resampler still holds; the conversion may return
    // fewer. A null frame asks for those held samples alone.
    int capacity = swr_get_out_samples(swr_, in ? in->nb_samples : 0);
    if (capacity <= 0) {
        return {};
    }
    uint8_t** buffers = nullptr;
    int channels = encoder_->ch_layout.nb_channels;
    if (av_samples_alloc_array_and_samples(&buffers, nullptr, channels, capacity,
                                           AV_SAMPLE_FMT_FLTP, 0) < 0) {
        return Error{tr("内存不足")};
    }
    int got =
        swr_convert(swr_, buffers, capacity, in ? (const uint8_t**)in->extended_data : nullptr,
                    in ? in->nb_samples : 0);
    Result<> outcome;
    if (got < 0) {
        outcome = Error{tr("无法转换音频")};
    } else if (got > 0 && av_audio_fifo_write(fifo_, (void**)buffers, got) < got) {
        outcome = Error{tr("内存不足")};
    }
    // The sample planes share one allocation, at buffers[0]; the pointer array is a second one.
    // Both are released on failure too.
    av_freep(&buffers[0]);
    av_freep(&buffers);
    return outcome;
}

Result<> AudioTranscoder::drain(Muxer& mux, Drain what) {
    const int frameSize = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    // With a frame size of 1024, 2500 buffered samples give two frames and leave 452 for a later
    // call. Only Drain::everything sends such a remainder, as a shorter last frame.
    while (av_audio_fifo_size(fifo_) >= frameSize ||
           (what == Drain::everything && av_audio_fifo_size(fifo_) > 0)) {
        int n = std::min(frameSize, av_audio_fifo_size(fifo_));
        ffmpeg::Frame out(av_frame_alloc());
        out->nb_samples = n;
        out->format = AV_SAMPLE_FMT_FLTP;
        out->sample_rate = encoder_->sample_rate;
        av_channel_layout_copy(&out->ch_layout, &encoder_->ch_layout);
        if (av_frame_get_buffer(out.get(), 0) < 0 ||
            av_audio_fifo_read(fifo_, (void**)out->data, n) < n) {
            return Error{tr("内存不足")};
        }
        out->pts = next_;
        next_ += n;
        if (auto done = encode(out.get(), mux); !done) {
            return done;
        }
    }
    return {};
}

Result<> AudioTranscoder::encode(AVFrame* frame, Muxer& mux) {
    int rc = avcodec_send_frame(encoder_.get(), frame);
    if (rc < 0) {
        return Error{describe(tr("音频编码失败："), rc)};
    }
    for (;;) {
        rc = avcodec_receive_packet(encoder_.get(), packet_.get());
        // EAGAIN means the encoder wants another frame, EOF that it is fully flushed after a null
        // one; either ends this call normally.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return {};
        }
        if (rc < 0) {
            return Error{describe(tr("音频编码失败："), rc)};
        }
        // The muxer may replace the stream's time base when it writes its header, so the packet's
        // times are converted to the current one.
        av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        if (auto done = mux.write(packet_.get()); !done) {
            return done;
        }
    }
}

} // namespace lumo::media
