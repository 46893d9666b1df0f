#include "ExportKinds.h"
#include "ExportSupport.h"
#include "FrameRenderer.h"
#include "Muxer.h"
#include "VideoEncoder.h"
#include "platform/Text.h"

namespace lumo::media {
namespace {

// Output frame n shows the last source picture whose time is at or before n / frameRate; a
// picture is rendered once however many output frames show it.
class CompositionRender {
public:
    CompositionRender(AVFormatContext* in, const VideoComposition& c) : in_(in), c_(c) {}

    Result<> run(const std::filesystem::path& output) {
        if (auto done = openVideo(output); !done) {
            return done;
        }
        countFrames();
        auto outcome = readPackets(
            in_,
            [this](AVPacket* pkt) -> Result<> {
                if (pkt->stream_index != video_.index) {
                    return {};
                }
                return decodeFrames(video_.decoder.get(), pkt, frame_.get(),
                                    [this](AVFrame* f) { return onFrame(f); });
            },
            [this] { return next_ >= frames_; });
        if (outcome) {
            outcome = decodeFrames(video_.decoder.get(), nullptr, frame_.get(),
                                   [this](AVFrame* f) { return onFrame(f); });
        }
        if (outcome) {
            outcome = emitUpTo(frames_, nullptr);
        }
        if (outcome && next_ == 0) {
            outcome = Error{tr("影片里没有画面")};
        }
        if (outcome) {
            outcome = encoder_.encode(nullptr, 0, mux_);
        }
        if (!outcome) {
            return outcome;
        }
        return mux_.finish();
    }

private:
    // The decoder, the renderer and the output with its one H.264 track.
    Result<> openVideo(const std::filesystem::path& output) {
        auto video = openVideoInput(in_);
        if (!video) {
            return video.failure();
        }
        video_ = std::move(*video);
        if (c_.renderWidth <= 0 || c_.renderHeight <= 0 || c_.frameRate <= 0) {
            return Error{tr("渲染尺寸无效")};
        }
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            in_->streams[i]->discard = int(i) == video_.index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        // H.264 in 4:2:0 codes even sizes only: an odd side gets one more line, stretched by less
        // than a pixel.
        const int width = roundUpEven(c_.renderWidth), height = roundUpEven(c_.renderHeight);
        const AVCodecParameters* p = video_.stream->codecpar;
        const AVRational aspect = ffmpeg::sampleAspect(video_.stream);
        const double sar = aspect.num > 0 ? av_q2d(aspect) : 1.0;
        // Coded pixels -> natural frame -> render frame -> the even output frame.
        AffineTransform toOutput =
            AffineTransform::scale(sar, 1)
                .then(c_.transform)
                .then(AffineTransform::scale(double(width) / c_.renderWidth,
                                             double(height) / c_.renderHeight));
        if (auto done = renderer_.configure(p->width, p->height, toOutput, width, height); !done) {
            return done;
        }
        if (auto done = mux_.open(output); !done) {
            return done;
        }
        // The render frame has square pixels whatever the source's were.
        AVCodecParameters* colors = avcodec_parameters_alloc();
        avcodec_parameters_copy(colors, p);
        colors->sample_aspect_ratio = {1, 1};
        auto opened =
            encoder_.open(mux_, width, height, {1, c_.frameRate}, {c_.frameRate, 1}, colors);
        avcodec_parameters_free(&colors);
        if (!opened) {
            return opened;
        }
        AVDictionary* options = nullptr;
        auto started = mux_.start(&options);
        av_dict_free(&options);
        return started;
    }

    // Output frames: every n with n / frameRate before the end of the range.
    void countFrames() {
        const MediaTime length = c_.duration.timeScale > 0 && c_.duration.value > 0
                                     ? c_.duration
                                     : MediaTime{ffmpeg::durationMicroseconds(in_), AV_TIME_BASE};
        frames_ = av_rescale_rnd(length.value, c_.frameRate, length.timeScale, AV_ROUND_UP);
    }

    // Encodes the output frames before limit, showing the held picture (or fallback before the
    // first one).
    Result<> emitUpTo(std::int64_t limit, const AVFrame* fallback) {
        while (next_ < frames_ && next_ < limit) {
            const AVFrame* src = holding_ ? held_.get() : fallback;
            if (!src) {
                return {};
            }
            if (!renderedCurrent_ || !holding_) {
                if (auto done = renderer_.render(src, rendered_); !done) {
                    return done;
                }
                renderedCurrent_ = holding_;
            }
            rendered_->pts = next_;
            rendered_->pict_type = AV_PICTURE_TYPE_NONE;
            if (auto done = encoder_.encode(rendered_, 1, mux_); !done) {
                return done;
            }
            ++next_;
        }
        return {};
    }

    Result<> onFrame(AVFrame* f) {
        std::int64_t pts = f->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
            return {};
        }
        // The first output frame index at or after this picture's time.
        std::int64_t from = av_rescale_q_rnd(pts, video_.stream->time_base, {1, c_.frameRate},
                                             AVRounding(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
        if (auto done = emitUpTo(from, f); !done) {
            return done;
        }
        av_frame_unref(held_.get());
        av_frame_ref(held_.get(), f);
        holding_ = true;
        renderedCurrent_ = false;
        return {};
    }

    AVFormatContext* in_;
    const VideoComposition& c_;
    VideoInput video_;
    FrameRenderer renderer_;
    Muxer mux_;
    VideoEncoder encoder_;
    std::int64_t frames_ = 0;
    std::int64_t next_ = 0; // the next output frame
    ffmpeg::Frame held_{av_frame_alloc()};
    bool holding_ = false;
    AVFrame* rendered_ = nullptr;
    bool renderedCurrent_ = false;
    ffmpeg::Frame frame_{av_frame_alloc()};
};

} // namespace

Result<> render(AVFormatContext* in, const VideoComposition& composition,
                const std::filesystem::path& output) {
    return CompositionRender(in, composition).run(output);
}

} // namespace lumo::media
