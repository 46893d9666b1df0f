/*
 * Turns an opened input into a new movie with an H.264 video track, copying AAC audio as it is and
 * transcoding other audio. A Transcoder first adds its output tracks, then starts the file, and
 * then hands each packet on by its stream index: to the video decoder and encoder, straight to the
 * muxer, or to an audio transcoder. At the end the codecs are drained before the file is finished.
 * An empty optional means success, and the first error text ends the run.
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

// Serves one export: the codec state and lastPts_ carry over between packets and are not reset, so
// each run needs a new object.
class Transcoder {
public:
    explicit Transcoder(AVFormatContext* in) : in_(in) {}
    ~Transcoder() { sws_freeContext(sws_); }

    std::optional<std::string> run(const std::filesystem::path& output) {
        if (auto e = openVideo(output)) {
            return e;
        }
        // Tracks have to be added before startWriting(), because a container's header describes
        // its streams.
        if (auto e = addAudioTracks()) {
            return e;
        }
        readOnlyUsedStreams();
        if (auto e = startWriting()) {
            return e;
        }
        auto error = readPackets(in_, [this](AVPacket* pkt) { return onPacket(pkt); });
        if (!error) {
            error = flush();
        }
        if (error) {
            return error;
        }
        return mux_.finish();
    }

private:
    // The decoder, the output file and the H.264 track of the first video stream.
    std::optional<std::string> openVideo(const std::filesystem::path& output) {
        auto video = openVideoInput(in_);
        if (!video) {
            return video.error();
        }
        video_ = std::move(*video);
        AVStream* vs = video_.stream;
        if (auto e = mux_.open(output)) {
            return e;
        }
        // 4:2:0 video stores one chroma sample for 2x2 pixels, hence even sizes. A 1919x1080
        // source gets a 1920x1080 track, and since its frames then differ from width_,
        // onVideoFrame scales them.
        width_ = roundUpEven(vs->codecpar->width);
        height_ = roundUpEven(vs->codecpar->height);
        // The encoder gets the input stream's time base, which lets onVideoFrame pass frame times
        // on without rescaling them.
        if (auto e = encoder_.open(mux_, width_, height_, vs->time_base, guessFrameRate(in_, vs),
                                   vs->codecpar)) {
            return e;
        }
        copyStreamSideData(vs, encoder_.stream());
        av_dict_copy(&encoder_.stream()->metadata, vs->metadata, 0);
        return std::nullopt;
    }

    // AAC tracks are copied as they are; every other audio track is transcoded.
    std::optional<std::string> addAudioTracks() {
        // Indexed by input stream, holding output stream numbers. With video at 0, AAC at 1 and
        // AC-3 at 2, only slot 1 is set; stream 2 gets an entry in audio_ instead.
        copied_.assign(in_->nb_streams, -1);
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            AVStream* st = in_->streams[i];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
                continue;
            }
            if (st->codecpar->codec_id == AV_CODEC_ID_AAC) {
                AVStream* os = mux_.addCopyOf(st);
                if (!os) {
                    return std::string(tr("内存不足"));
                }
                copied_[i] = os->index;
                continue;
            }
            auto t = std::make_unique<AudioTranscoder>();
            if (auto e = t->open(st, mux_)) {
                return e;
            }
            audio_.push_back(std::move(t));
        }
        return std::nullopt;
    }

    // The demuxer skips the packets of the dropped tracks.
    void readOnlyUsedStreams() {
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            // This pass also turns off the video and the transcoded tracks, whose slots are -1, so
            // the lines below must come after it to turn them on again.
            in_->streams[i]->discard = copied_[i] >= 0 ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        in_->streams[video_.index]->discard = AVDISCARD_DEFAULT;
        for (auto& a : audio_) {
            in_->streams[a->inputIndex()]->discard = AVDISCARD_DEFAULT;
        }
    }

    std::optional<std::string> startWriting() {
        AVDictionary* options = nullptr;
        copyMovieTags(in_, mux_.context(), &options);
        auto started = mux_.start(&options);
        // Freed before the result is looked at, so that entries left in the dictionary are
        // released on failure too.
        av_dict_free(&options);
        if (started) {
            return started;
        }
        converted_.reset(av_frame_alloc());
        converted_->format = AV_PIX_FMT_YUV420P;
        converted_->width = width_;
        converted_->height = height_;
        // The format and size must be set before this call, which derives the plane sizes from
        // them; 0 lets FFmpeg choose the alignment.
        if (av_frame_get_buffer(converted_.get(), 0) < 0) {
            return std::string(tr("内存不足"));
        }
        return std::nullopt;
    }

    std::optional<std::string> onPacket(AVPacket* pkt) {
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
        // A packet of a stream nobody uses is ignored, not treated as an error.
        return std::nullopt;
    }

    // Encodes a decoded picture at its own time, converted to the encoder's size and format.
    std::optional<std::string> onVideoFrame(AVFrame* f) {
        std::int64_t pts = f->best_effort_timestamp;
        // Times must strictly increase: of frames at 0, 40, 40 and 80 the second 40 is dropped.
        // The first frame that has a time is accepted whatever its value, since lastPts_ is still
        // unset.
        if (pts == AV_NOPTS_VALUE || (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_)) {
            return std::nullopt; // a frame without a later time cannot be placed
        }
        lastPts_ = pts;
        AVFrame* send = f;
        if (f->format != AV_PIX_FMT_YUV420P || f->width != width_ || f->height != height_) {
            // The context is reused while size and format stay the same and replaced when they
            // change in mid-stream. The old one may be freed here, so the result has to go back
            // into sws_.
            sws_ = sws_getCachedContext(sws_, f->width, f->height, AVPixelFormat(f->format), width_,
                                        height_, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                        nullptr);
            // The encoder may still hold a reference to the previous picture; this gives
            // converted_ its own buffer then, so that scaling does not overwrite a queued frame.
            if (!sws_ || av_frame_make_writable(converted_.get()) < 0) {
                return std::string(tr("无法转换画面格式"));
            }
            sws_scale(sws_, f->data, f->linesize, 0, f->height, converted_->data,
                      converted_->linesize);
            send = converted_.get();
        }
        // Taken from the decoded frame, because converted_ receives only the pixels and the time.
        std::int64_t duration = f->pkt_duration;
        send->pts = pts;
        // The decoded frame carries the source's I, P or B type, which an encoder can take as a
        // request; clearing it leaves the choice to the encoder.
        send->pict_type = AV_PICTURE_TYPE_NONE;
        return encoder_.encode(send, duration, mux_);
    }

    // Drains the decoder and the encoders at the end of the file.
    std::optional<std::string> flush() {
        // A null packet makes the decoder give out its delayed frames. They still go through
        // onVideoFrame, so this has to precede the null frame that ends the encoder's input.
        auto error = decodeFrames(video_.decoder.get(), nullptr, frame_.get(),
                                  [this](AVFrame* f) { return onVideoFrame(f); });
        if (!error) {
            error = encoder_.encode(nullptr, 0, mux_);
        }
        for (auto& a : audio_) {
            if (!error) {
                error = a->feed(nullptr, mux_);
            }
        }
        return error;
    }

    AVFormatContext* in_;
    VideoInput video_;
    int width_ = 0, height_ = 0;
    Muxer mux_;
    VideoEncoder encoder_;
    std::vector<std::unique_ptr<AudioTranscoder>> audio_;
    std::vector<int> copied_; // output stream of each input stream copied as it is, or -1
    // Null until a frame first needs converting; sws_freeContext accepts null.
    SwsContext* sws_ = nullptr;
    ffmpeg::Frame converted_;
    ffmpeg::Frame frame_{av_frame_alloc()};
    // Time of the last accepted frame, in the video stream's time base.
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
};

} // namespace

// The discard settings made on the streams of in are not restored afterwards, and its packets have
// been consumed.
std::optional<std::string> transcode(AVFormatContext* in, const std::filesystem::path& output) {
    return Transcoder(in).run(output);
}

} // namespace lumo::media
