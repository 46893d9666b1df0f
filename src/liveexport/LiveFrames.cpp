#include "liveexport/LiveFrames.h"

#include "media/image/ImageDecoder.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Sequence.h"
#include "platform/WorkerPool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace lumo::LiveFrames {
namespace {

// x264's speed/effort trade-off: "faster" codes High-profile tools (CABAC, 8x8 transform,
// B-frames) at about half the CPU time of "medium"; at constant quality its movies of edited
// 1440x1080 motion came out within a few percent of "fast" in size and SSIM.
constexpr const char* x264Preset = "faster";

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

void quietLibraries() {
    static std::once_flag once;
    // x264 and the muxer report their settings at the info level; only errors matter here.
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
}

// A scaler kept per decoding thread, remade only when the source geometry or layout changes.
class Scaler {
public:
    SwsContext* get(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH) {
        Key key{srcW, srcH, srcFormat, dstW, dstH};
        if (ctx_ && key == key_)
            return ctx_.get();
        // Full-range sources (JPEG's YCbCr, RGB) to limited-range BT.601 video: JPEG planes keep
        // their matrix and only change range; RGB is converted with the same matrix. The ranges
        // are set before initialisation, since the unscaled fast paths chosen then ignore later
        // changes.
        ctx_.reset(sws_alloc_context());
        if (!ctx_)
            return nullptr;
        SwsContext* c = ctx_.get();
        av_opt_set_int(c, "srcw", srcW, 0);
        av_opt_set_int(c, "srch", srcH, 0);
        av_opt_set_int(c, "src_format", srcFormat, 0);
        av_opt_set_int(c, "dstw", dstW, 0);
        av_opt_set_int(c, "dsth", dstH, 0);
        av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(c, "src_range", 1, 0);
        av_opt_set_int(c, "dst_range", 0, 0);
        av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0);
        if (sws_init_context(c, nullptr, nullptr) < 0) {
            ctx_.reset();
            return nullptr;
        }
        key_ = key;
        return c;
    }

private:
    struct Key {
        int srcW, srcH;
        AVPixelFormat format;
        int dstW, dstH;
        bool operator==(const Key&) const = default;
    };
    std::unique_ptr<SwsContext, SwsFree> ctx_;
    Key key_{};
};

FramePtr newFrame(int width, int height) {
    FramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    return frame;
}

AVPixelFormat planesFormat(JpegPlanes::Subsampling s) {
    using S = JpegPlanes::Subsampling;
    switch (s) {
    case S::s444:
        return AV_PIX_FMT_YUV444P;
    case S::s422:
        return AV_PIX_FMT_YUV422P;
    case S::s420:
        return AV_PIX_FMT_YUV420P;
    case S::s440:
        return AV_PIX_FMT_YUV440P;
    case S::s411:
        return AV_PIX_FMT_YUV411P;
    case S::grey:
        return AV_PIX_FMT_GRAY8;
    }
    return AV_PIX_FMT_NONE;
}

// Decodes one encoded frame and scales it (stretching, proportions not kept) into a new
// width x height YUV 4:2:0 picture. None when it does not decode. Orientation tags are not applied.
FramePtr convertFrame(const std::vector<uint8_t>& encoded, int width, int height, Scaler& scaler) {
    auto info = ImageDecoder::info(encoded);
    if (!info)
        return nullptr;
    // Decode at a reduced scale only while both sides stay at least the target's.
    double scale = std::max(double(width) / info->width, double(height) / info->height);
    DecodeOptions options;
    options.keepAlpha = false;
    if (scale < 1)
        options.maxDimensionHint = int(std::ceil(scale * std::max(info->width, info->height)));
    auto fits = [&](int w, int h) { return w >= width && h >= height; };

    if (info->format == ImageFormat::Jpeg) {
        // Straight from the coded planes: no RGB round trip.
        auto planes = ImageDecoder::decodeJpegPlanes(encoded, options);
        if (planes && options.maxDimensionHint && !fits(planes->width, planes->height))
            planes = ImageDecoder::decodeJpegPlanes(encoded, {.keepAlpha = false});
        if (planes) {
            SwsContext* ctx = scaler.get(planes->width, planes->height,
                                         planesFormat(planes->subsampling), width, height);
            FramePtr frame = ctx ? newFrame(width, height) : nullptr;
            if (!frame)
                return nullptr;
            const uint8_t* src[3] = {planes->y.data(), planes->cb.data(), planes->cr.data()};
            const int stride[3] = {planes->lumaStride, planes->chromaWidth, planes->chromaWidth};
            if (sws_scale(ctx, src, stride, 0, planes->height, frame->data, frame->linesize) !=
                height)
                return nullptr;
            return frame;
        }
    }
    auto image = ImageDecoder::decode(encoded, options);
    if (image && options.maxDimensionHint && !fits(image->width, image->height))
        image = ImageDecoder::decode(encoded, {.keepAlpha = false});
    if (!image)
        return nullptr;
    SwsContext* ctx = scaler.get(image->width, image->height, AV_PIX_FMT_RGB24, width, height);
    FramePtr frame = ctx ? newFrame(width, height) : nullptr;
    if (!frame)
        return nullptr;
    const uint8_t* src[1] = {image->pixels.data()};
    const int srcStride[1] = {image->width * 3};
    if (sws_scale(ctx, src, srcStride, 0, image->height, frame->data, frame->linesize) != height)
        return nullptr;
    return frame;
}

// Reads a frame kept in a file into its bytes; false when the file cannot be read.
bool loadFrame(EncodedFrame& frame) {
    if (frame.file.empty()) {
        return true;
    }
    auto bytes = Files::read(frame.file);
    if (!bytes) {
        return false;
    }
    frame.bytes.assign(bytes->begin(), bytes->end());
    return true;
}

// Decodes frames on a few threads of its own, ahead of the encoder by a bounded window, so the
// encoder never waits for JPEG decoding and memory stays at a few pictures whatever the count.
// Own threads rather than the worker pool: the encoding task already occupies a pool thread and
// waits on these, so sharing the pool could starve it on a small machine.
class FramePipeline {
public:
    FramePipeline(std::vector<EncodedFrame>& frames, int width, int height)
        : frames_(frames), width_(width), height_(height), slots_(frames.size()) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        unsigned count = std::clamp(cores / 4, 1u, 4u);
        count = std::min<unsigned>(count, unsigned(frames.size()));
        window_ = count * 2 + 2;
        try {
            for (unsigned i = 0; i < count; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Go on with the threads there are; with none, the encoder learns it at once.
        }
        if (threads_.empty())
            failed_ = true; // no thread was started, so nothing else touches it
    }

    ~FramePipeline() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

    // Frame i, waiting for it; none when it (or another frame) failed to decode.
    FramePtr take(size_t i) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slots_[i] || failed_; });
        if (failed_)
            return nullptr;
        FramePtr frame = std::move(slots_[i]);
        consumed_ = i + 1;
        lock.unlock();
        changed_.notify_all();
        return frame;
    }

private:
    void work() {
        Scaler scaler;
        for (;;) {
            size_t i;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || failed_ || next_ >= slots_.size() ||
                           next_ < consumed_ + window_;
                });
                if (stop_ || failed_ || next_ >= slots_.size())
                    return;
                i = next_++;
            }
            FramePtr frame;
            if (loadFrame(frames_[i])) {
                frame = convertFrame(frames_[i].bytes, width_, height_, scaler);
            }
            // The compressed frame is not needed any more.
            std::vector<uint8_t>().swap(frames_[i].bytes);
            {
                std::lock_guard lock(mutex_);
                if (frame)
                    slots_[i] = std::move(frame);
                else
                    failed_ = true;
            }
            changed_.notify_all();
        }
    }

    std::vector<EncodedFrame>& frames_;
    const int width_, height_;
    std::vector<FramePtr> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;
    size_t consumed_ = 0;
    size_t window_ = 4;
    bool failed_ = false;
    bool stop_ = false;
};

// The movie being written; unless commit() is reached, the partial file is closed and removed.
class MovieOutput {
public:
    explicit MovieOutput(std::filesystem::path path) : path_(std::move(path)) {}
    ~MovieOutput() {
        if (format_) {
            if (format_->pb)
                avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    AVFormatContext*& format() { return format_; }
    void commit() { committed_ = true; }

private:
    std::filesystem::path path_;
    AVFormatContext* format_ = nullptr;
    bool committed_ = false;
};

} // namespace

namespace {
// The H.264 settings of the movie at timescale frames a second: 4:2:0, square pixels, one key
// frame a second, limited-range colour with BT.709 primaries and transfer and the SMPTE 170M
// matrix; constant quality with a ceiling on the rate, so that the size follows the content.
void configureEncoder(AVCodecContext& enc, int width, int height, int timescale,
                      bool globalHeader) {
    enc.width = width;
    enc.height = height;
    enc.pix_fmt = AV_PIX_FMT_YUV420P;
    enc.time_base = AVRational{1, timescale};
    enc.framerate = AVRational{timescale, 1};
    enc.sample_aspect_ratio = AVRational{1, 1};
    enc.rc_max_rate = maxBitRate;
    enc.rc_buffer_size = int(rateBufferBits);
    enc.gop_size = timescale;
    enc.color_range = AVCOL_RANGE_MPEG;
    enc.colorspace = AVCOL_SPC_SMPTE170M;
    enc.color_primaries = AVCOL_PRI_BT709;
    enc.color_trc = AVCOL_TRC_BT709;
    enc.thread_count = 0;
    if (globalHeader)
        enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(enc.priv_data, "preset", x264Preset, 0);
    av_opt_set(enc.priv_data, "profile", "high", 0);
    av_opt_set_double(enc.priv_data, "crf", constantQuality, 0);
}

// One movie being encoded: pictures in, an H.264 QuickTime movie out. Unless finish() succeeds,
// the partial file is removed.
class MovieEncoder {
public:
    MovieEncoder(const std::filesystem::path& to, int width, int height)
        : out_(to), to_(to), codedWidth_(width & ~1), codedHeight_(height & ~1) {}

    int codedWidth() const { return codedWidth_; }
    int codedHeight() const { return codedHeight_; }

    Result<> open(int fps) {
        quietLibraries();
        const int timescale = std::max(fps, 1);
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return Error{"no H.264 encoder"};
        if (avformat_alloc_output_context2(&out_.format(), nullptr, "mov", to_.c_str()) < 0 ||
            !out_.format())
            return Error{"the movie cannot be made"};
        fmt_ = out_.format();
        stream_ = avformat_new_stream(fmt_, nullptr);
        enc_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!stream_ || !enc_ || !packet_)
            return Error{"out of memory"};
        // H.264 4:2:0 codes whole chroma samples: an odd side is brought down to even.
        configureEncoder(*enc_, codedWidth_, codedHeight_, timescale,
                         (fmt_->oformat->flags & AVFMT_GLOBALHEADER) != 0);
        if (avcodec_open2(enc_.get(), codec, nullptr) < 0 ||
            avcodec_parameters_from_context(stream_->codecpar, enc_.get()) < 0)
            return Error{"the encoder does not start"};
        stream_->time_base = enc_->time_base;
        if (avio_open(&fmt_->pb, to_.c_str(), AVIO_FLAG_WRITE) < 0 ||
            avformat_write_header(fmt_, nullptr) < 0)
            return Error{"the movie cannot be written"};
        frameDuration_ = av_rescale_q(1, enc_->time_base, stream_->time_base);
        return {};
    }

    // The next picture, coded codedWidth x codedHeight YUV 4:2:0.
    Result<> add(AVFrame& frame) {
        frame.pts = next_++;
        if (avcodec_send_frame(enc_.get(), &frame) < 0)
            return Error{"the encoder failed"};
        return drain();
    }

    Result<> finish() {
        if (avcodec_send_frame(enc_.get(), nullptr) < 0)
            return Error{"the encoder failed"};
        if (auto drained = drain(); !drained)
            return drained;
        if (av_write_trailer(fmt_) < 0 || avio_closep(&fmt_->pb) < 0)
            return Error{"the movie cannot be written"};
        out_.commit();
        return {};
    }

private:
    Result<> drain() {
        for (;;) {
            int rc = avcodec_receive_packet(enc_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return Error{"the encoder failed"};
            av_packet_rescale_ts(packet_.get(), enc_->time_base, stream_->time_base);
            if (packet_->duration <= 0)
                packet_->duration = frameDuration_;
            packet_->stream_index = stream_->index;
            // A write error (full disk, lost directory) ends the movie at once.
            if (av_write_frame(fmt_, packet_.get()) < 0)
                return Error{"the movie cannot be written"};
            av_packet_unref(packet_.get());
        }
    }

    MovieOutput out_;
    std::filesystem::path to_;
    const int codedWidth_, codedHeight_;
    AVFormatContext* fmt_ = nullptr;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> enc_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    int64_t frameDuration_ = 1;
    int64_t next_ = 0;
};

Result<> encodeMovie(std::vector<EncodedFrame>& frames, int width, int height, int fps,
                     const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::remove(to, ec);
    if (frames.empty())
        return Error{"no frames"};
    if (!acceptsSize(width, height))
        return Error{"a size the encoder does not take"};
    MovieEncoder movie(to, width, height);
    if (auto opened = movie.open(fps); !opened)
        return opened;
    {
        const size_t count = frames.size();
        FramePipeline pipeline(frames, movie.codedWidth(), movie.codedHeight());
        for (size_t i = 0; i < count; ++i) {
            FramePtr frame = pipeline.take(i);
            if (!frame)
                return Error{"a frame cannot be read or does not decode"};
            if (auto added = movie.add(*frame); !added)
                return added;
        }
    }
    return movie.finish();
}

std::vector<EncodedFrame> inMemory(std::vector<std::vector<uint8_t>> frames) {
    std::vector<EncodedFrame> out;
    out.reserve(frames.size());
    for (auto& bytes : frames)
        out.push_back({std::move(bytes), {}});
    return out;
}

} // namespace

bool acceptsSize(std::int64_t width, std::int64_t height) {
    if (width < 2 || height < 2 || width > maxSide || height > maxSide)
        return false;
    return ((width + 15) / 16) * ((height + 15) / 16) <= maxMacroblocks;
}

Result<> encodeNow(std::vector<EncodedFrame> frames, int width, int height, int fps,
                   const std::filesystem::path& to) {
    try {
        return encodeMovie(frames, width, height, fps, to);
    } catch (const std::exception&) {
        // Out of memory: the partial movie was removed while unwinding.
        return Error{"out of memory"};
    }
}

Result<> encodeNow(std::vector<std::vector<uint8_t>> frames, int width, int height, int fps,
                   const std::filesystem::path& to) {
    return encodeNow(inMemory(std::move(frames)), width, height, fps, to);
}

void encode(std::vector<EncodedFrame> frames, int width, int height, int fps,
            std::filesystem::path to, Completion completion) {
    auto job = std::make_shared<std::vector<EncodedFrame>>(std::move(frames));
    WorkerPool::postTaskAndReply(
        [job, width, height, fps, to = std::move(to)] {
            return encodeNow(std::move(*job), width, height, fps, to);
        },
        std::move(completion));
}

struct Stream::State {
    struct Picture {
        std::vector<std::uint8_t> rgba;
        std::shared_ptr<void> hold;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Picture> queue;
    bool finishing = false;
    bool cancelled = false;
    Completion completion;
};

namespace {

// Releases what the page waits on, on the main queue (a script reply belongs to it).
void release(std::shared_ptr<void> hold) {
    if (hold)
        MainQueue::async([hold = std::move(hold)] {});
}

// The encoding thread of a stream: pictures converted and encoded as they come, the movie
// finished once no more will come.
void runStream(const std::shared_ptr<Stream::State>& state, int width, int height, int fps,
               const std::filesystem::path& to) {
    pthread_setname_np(pthread_self(), "lumo.live.frames");
    Result<> outcome;
    std::optional<MovieEncoder> movie;
    std::unique_ptr<SwsContext, SwsFree> convert;
    FramePtr picture;
    try {
        std::error_code ec;
        std::filesystem::remove(to, ec);
        movie.emplace(to, width, height);
        outcome = movie->open(fps);
        if (outcome) {
            picture = newFrame(movie->codedWidth(), movie->codedHeight());
            convert.reset(sws_getContext(
                movie->codedWidth(), movie->codedHeight(), AV_PIX_FMT_RGBA, movie->codedWidth(),
                movie->codedHeight(), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!picture || !convert)
                outcome = Error{"out of memory"};
        }
        if (convert) {
            // Full-range RGB to limited-range BT.601 video, as the JPEG frames are.
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(convert.get(), coefficients, 1, coefficients, 0, 0, 1 << 16,
                                     1 << 16);
        }
    } catch (const std::exception&) {
        outcome = Error{"out of memory"};
    }
    std::size_t count = 0;
    for (;;) {
        Stream::State::Picture next;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] {
                return state->cancelled || state->finishing || !state->queue.empty();
            });
            if (state->cancelled)
                break;
            if (state->queue.empty())
                break; // finishing, and every picture is in
            next = std::move(state->queue.front());
            state->queue.pop_front();
        }
        release(std::move(next.hold));
        if (!outcome)
            continue; // a failed movie takes nothing more, but the page is not kept waiting
        if (next.rgba.size() != std::size_t(width) * std::size_t(height) * 4) {
            outcome = Error{"a picture of the wrong size"};
            continue;
        }
        const uint8_t* src[1] = {next.rgba.data()};
        const int stride[1] = {width * 4};
        if (av_frame_make_writable(picture.get()) < 0 ||
            sws_scale(convert.get(), src, stride, 0, movie->codedHeight(), picture->data,
                      picture->linesize) != movie->codedHeight()) {
            outcome = Error{"the encoder failed"};
            continue;
        }
        outcome = movie->add(*picture);
        ++count;
    }
    Completion completion;
    bool cancelled;
    {
        std::lock_guard lock(state->mutex);
        cancelled = state->cancelled;
        completion = std::move(state->completion);
        for (auto& p : state->queue)
            release(std::move(p.hold));
        state->queue.clear();
    }
    if (outcome && !cancelled)
        outcome = count == 0 ? Result<>(Error{"no frames"}) : movie->finish();
    movie.reset(); // an unfinished movie is removed here
    if (!cancelled && completion) {
        MainQueue::async([completion = std::move(completion), outcome = std::move(outcome)] {
            completion(outcome);
        });
    }
}

} // namespace

std::shared_ptr<Stream> Stream::start(int width, int height, int fps, std::filesystem::path to) {
    if (!acceptsSize(width, height))
        return nullptr;
    auto stream = std::shared_ptr<Stream>(new Stream(width, height));
    auto state = stream->state_;
    try {
        std::thread([state, width, height, fps, to = std::move(to)] {
            runStream(state, width, height, fps, to);
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return stream;
}

Stream::Stream(int width, int height)
    : state_(std::make_shared<State>()), width_(width), height_(height) {}

Stream::~Stream() {
    cancel();
}

void Stream::addPixels(std::vector<std::uint8_t> rgba, std::shared_ptr<void> hold) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing || state_->cancelled) {
        release(std::move(hold));
        return;
    }
    state_->queue.push_back({std::move(rgba), std::move(hold)});
    ++added_;
    state_->changed.notify_all();
}

void Stream::finish(Completion completion) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing || state_->cancelled)
        return;
    state_->finishing = true;
    state_->completion = std::move(completion);
    state_->changed.notify_all();
}

void Stream::cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing)
        return; // the movie is being finished and will be reported
    state_->cancelled = true;
    state_->completion = nullptr;
    state_->changed.notify_all();
}

void encode(std::vector<std::vector<uint8_t>> frames, int width, int height, int fps,
            std::filesystem::path to, Completion completion) {
    encode(inMemory(std::move(frames)), width, height, fps, std::move(to), std::move(completion));
}

} // namespace lumo::LiveFrames
