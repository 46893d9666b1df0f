/*
 * Re-encodes a movie into a new file: pictures go through a decoder, an optional scaler and an
 * H.264 encoder, while audio is either copied or transcoded. Transcoder::run sets up every output
 * track before it starts the muxer, then hands input packets to onPacket, which routes them by
 * stream index. Timestamps of pictures stay in the input stream's time base up to the encoder, and
 * lastPts_ keeps them strictly rising. After the last packet, flush drains what the codecs still
 * hold, and only a run without failure reaches Muxer::finish.
 */
#include "AudioTranscoder.h"
#include "ExportKinds.h"
#include "ExportSupport.h"
#include "Muxer.h"
#include "VideoEncoder.h"
#include "platform/Text.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <memory>
#include <vector>

namespace lumo::media {
namespace {

// One object serves one export, since the tracks, lastPts_ and the drained codecs carry state that
// run does not reset. The input context is borrowed and must outlive the object.
class Transcoder {
public:
    Transcoder(AVFormatContext* in, LocationPolicy location) : in_(in), location_(location) {}
    ~Transcoder() { sws_freeContext(sws_); }

    Result<> run(const std::filesystem::path& output) {
        if (auto done = openVideo(output); !done) {
            return done;
        }
        if (auto done = addAudioTracks(); !done) {
            return done;
        }
        // Needs both the video index from openVideo and the audio choices from addAudioTracks, so
        // it cannot move ahead of them.
        readOnlyUsedStreams();
        if (auto done = startWriting(); !done) {
            return done;
        }
        auto outcome = readPackets(in_, [this](AVPacket* pkt) { return onPacket(pkt); });
        if (outcome) {
            outcome = flush();
        }
        if (!outcome) {
            return outcome;
        }
        return mux_.finish();
    }

private:
    // The decoder, the output file and the H.264 track of the first video stream.
    Result<> openVideo(const std::filesystem::path& output) {
        auto video = openVideoInput(in_);
        if (!video) {
            return video.failure();
        }
        video_ = std::move(*video);
        AVStream* vs = video_.stream;
        if (auto done = mux_.open(output); !done) {
            return done;
        }
        // 4:2:0 chroma is stored at half size in both directions, so the encoder works with even
        // sides. When rounding changes a side, pictures of the source size fail the size test in
        // onVideoFrame and are scaled.
        width_ = roundUpEven(vs->codecpar->width);
        height_ = roundUpEven(vs->codecpar->height);
        // The encoder takes the input stream's time base, which is why onVideoFrame can pass
        // decoded timestamps and durations on without rescaling them.
        if (auto done = encoder_.open(mux_, width_, height_, vs->time_base, guessFrameRate(in_, vs),
                                      vs->codecpar);
            !done) {
            return done;
        }
        copyStreamSideData(vs, encoder_.stream());
        av_dict_copy(&encoder_.stream()->metadata, vs->metadata, 0);
        return {};
    }

    // AAC tracks are copied as they are; every other audio track is transcoded.
    Result<> addAudioTracks() {
        // Starting from -1 lets video, transcoded audio and dropped streams all read as "not
        // copied" in readOnlyUsedStreams and onPacket.
        copied_.assign(in_->nb_streams, -1);
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            AVStream* st = in_->streams[i];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
                continue;
            }
            if (st->codecpar->codec_id == AV_CODEC_ID_AAC) {
                AVStream* os = mux_.addCopyOf(st);
                if (!os) {
                    return Error{tr("内存不足")};
                }
                copied_[i] = os->index;
                continue;
            }
            auto t = std::make_unique<AudioTranscoder>();
            if (auto done = t->open(st, mux_); !done) {
                return done;
            }
            audio_.push_back(std::move(t));
        }
        return {};
    }

    // The demuxer skips the packets of the dropped tracks.
    void readOnlyUsedStreams() {
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            in_->streams[i]->discard = copied_[i] >= 0 ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        in_->streams[video_.index]->discard = AVDISCARD_DEFAULT;
        for (auto& a : audio_) {
            in_->streams[a->inputIndex()]->discard = AVDISCARD_DEFAULT;
        }
    }

    // Comes after all tracks exist, because FFmpeg expects the streams to be in place when the
    // header is written.
    Result<> startWriting() {
        AVDictionary* options = nullptr;
        copyMovieTags(in_, mux_.context(), &options, location_);
        auto started = mux_.start(&options);
        // Freed before the result is tested, so the failure path releases the dictionary too.
        av_dict_free(&options);
        if (!started) {
            return started;
        }
        converted_.reset(av_frame_alloc());
        // av_frame_get_buffer sizes the planes from format, width and height, so these three are
        // set first.
        converted_->format = AV_PIX_FMT_YUV420P;
        converted_->width = width_;
        converted_->height = height_;
        if (av_frame_get_buffer(converted_.get(), 0) < 0) {
            return Error{tr("内存不足")};
        }
        return {};
    }

    Result<> onPacket(AVPacket* pkt) {
        const int index = pkt->stream_index;
        if (index == video_.index) {
            return decodeFrames(video_.decoder.get(), pkt, frame_.get(),
                                [this](AVFrame* f) { return onVideoFrame(f); });
        }
        if (int to = copied_[std::size_t(index)]; to >= 0) {
            return mux_.writeCopy(pkt, in_->streams[index]->time_base, to);
        }
        for (auto& a : audio_) {
            if (a->inputIndex() == index) {
                return a->feed(pkt, mux_);
            }
        }
        // Packets of streams that are neither encoded, copied nor transcoded are ignored and do
        // not count as a failure.
        return {};
    }

    // Encodes a decoded picture at its own time, converted to the encoder's size and format.
    Result<> onVideoFrame(AVFrame* f) {
        std::int64_t pts = f->best_effort_timestamp;
        // With timestamps 0, 512, 512, 1024 the second 512 is dropped, and its duration with it.
        if (pts == AV_NOPTS_VALUE || (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_)) {
            return {}; // a frame without a later time cannot be placed
        }
        lastPts_ = pts;
        AVFrame* send = f;
        if (f->format != AV_PIX_FMT_YUV420P || f->width != width_ || f->height != height_) {
            // The cached context is reused while the parameters stay equal and replaced when the
            // source size or format changes midway. On failure sws_ becomes null, which the
            // destructor accepts.
            sws_ = sws_getCachedContext(sws_, f->width, f->height, AVPixelFormat(f->format), width_,
                                        height_, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                        nullptr);
            // The encoder may still hold a reference to the previous picture's buffer; making the
            // frame writable gives it a fresh one in that case, so queued pictures are not
            // overwritten.
            if (!sws_ || av_frame_make_writable(converted_.get()) < 0) {
                return Error{tr("无法转换画面格式")};
            }
            sws_scale(sws_, f->data, f->linesize, 0, f->height, converted_->data,
                      converted_->linesize);
            send = converted_.get();
        }
        std::int64_t duration = f->pkt_duration;
        send->pts = pts;
        // A decoded frame carries the picture type of the source; clearing it leaves x264 free to
        // choose its own key, P and B frames.
        send->pict_type = AV_PICTURE_TYPE_NONE;
        return encoder_.encode(send, duration, mux_);
    }

    // Drains the decoder and the encoders at the end of the file.
    Result<> flush() {
        // The decoder comes first because its delayed pictures still pass through onVideoFrame
        // into the encoder, which takes no more frames once it has received the null one.
        auto outcome = decodeFrames(video_.decoder.get(), nullptr, frame_.get(),
                                    [this](AVFrame* f) { return onVideoFrame(f); });
        if (outcome) {
            outcome = encoder_.encode(nullptr, 0, mux_);
        }
        for (auto& a : audio_) {
            if (outcome) {
                outcome = a->feed(nullptr, mux_);
            }
        }
        return outcome;
    }

    AVFormatContext* in_;
    LocationPolicy location_;
    VideoInput video_;
    int width_ = 0, height_ = 0;
    Muxer mux_;
    VideoEncoder encoder_;
    std::vector<std::unique_ptr<AudioTranscoder>> audio_;
    std::vector<int> copied_; // output stream of each input stream copied as it is, or -1
    SwsContext* sws_ = nullptr;
    ffmpeg::Frame converted_;
    ffmpeg::Frame frame_{av_frame_alloc()};
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
};

} // namespace

Result<> transcode(AVFormatContext* in, const std::filesystem::path& output,
                   LocationPolicy location) {
    return Transcoder(in, location).run(output);
}

} // namespace lumo::media
