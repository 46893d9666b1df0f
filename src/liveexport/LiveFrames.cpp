#include "liveexport/LiveFrames.h"

#include "media/image/ImageDecoder.h"
#include "media/movie/MovieSampleReader.h"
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
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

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
// The H.264 settings of the movie at `rate` frames a second: 4:2:0, square pixels, a key frame at
// least once a second, limited-range colour with BT.709 primaries and transfer and the SMPTE 170M
// matrix; constant quality with a ceiling on the rate, so that the size follows the content.
void configureEncoder(AVCodecContext& enc, int width, int height, AVRational rate,
                      bool globalHeader) {
    enc.width = width;
    enc.height = height;
    enc.pix_fmt = AV_PIX_FMT_YUV420P;
    enc.time_base = av_inv_q(rate);
    enc.framerate = rate;
    enc.sample_aspect_ratio = AVRational{1, 1};
    enc.rc_max_rate = maxBitRate;
    enc.rc_buffer_size = int(rateBufferBits);
    enc.gop_size = std::max(1, int(av_q2d(rate)));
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

// The sound of another movie copied into the one being written: its compressed samples from a
// window of its timeline, moved to start with the pictures, written a little ahead of them.
class SoundCopy {
public:
    // Adds the sound stream to fmt (before its header is written). None when the movie has no
    // sound or the container cannot carry its codec: the movie then goes without sound.
    static std::unique_ptr<SoundCopy> open(AVFormatContext* fmt, const std::filesystem::path& from,
                                           double start, double duration) {
        auto reader = MovieSampleReader::openFirstAudioTrack(from);
        if (!reader)
            return nullptr;
        const AudioSampleFormat& format = reader->audioFormat();
        const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(format.codec.c_str());
        if (!codec || format.timeScale < 1 || format.channels < 1 ||
            avformat_query_codec(fmt->oformat, codec->id, FF_COMPLIANCE_NORMAL) != 1)
            return nullptr;
        AVStream* stream = avformat_new_stream(fmt, nullptr);
        if (!stream)
            return nullptr;
        AVCodecParameters* par = stream->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = codec->id;
        par->sample_rate = format.sampleRate;
        par->bit_rate = format.bitRate;
        av_channel_layout_default(&par->ch_layout, format.channels);
        if (!format.extradata.empty()) {
            par->extradata = static_cast<uint8_t*>(
                av_mallocz(format.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata)
                return nullptr;
            std::memcpy(par->extradata, format.extradata.data(), format.extradata.size());
            par->extradata_size = int(format.extradata.size());
        }
        stream->time_base = AVRational{1, format.timeScale};
        auto copy = std::unique_ptr<SoundCopy>(new SoundCopy(std::move(reader), stream));
        const double scale = format.timeScale;
        copy->from_ = std::int64_t(std::llround(start * scale));
        copy->until_ = duration > 0 ? std::int64_t(std::llround((start + duration) * scale)) : 0;
        copy->more_ = copy->next();
        return copy;
    }

    // Writes the samples that start before `seconds` on the new movie's timeline.
    Result<> writeUntil(AVFormatContext* fmt, double seconds) {
        const double scale = reader_->audioFormat().timeScale;
        while (more_ && double(sample_.decodeTime) / scale < seconds) {
            if (av_new_packet(packet_.get(), int(sample_.size)) < 0)
                return Error{"out of memory"};
            std::memcpy(packet_->data, sample_.data, sample_.size);
            packet_->pts = sample_.presentationTime;
            packet_->dts = sample_.decodeTime;
            packet_->duration = sample_.duration;
            packet_->flags = sample_.sync ? AV_PKT_FLAG_KEY : 0;
            packet_->stream_index = stream_->index;
            av_packet_rescale_ts(packet_.get(), AVRational{1, int(scale)}, stream_->time_base);
            const int rc = av_write_frame(fmt, packet_.get());
            av_packet_unref(packet_.get());
            if (rc < 0)
                return Error{"the movie cannot be written"};
            more_ = next();
        }
        return {};
    }

private:
    SoundCopy(std::unique_ptr<MovieSampleReader> reader, AVStream* stream)
        : reader_(std::move(reader)), stream_(stream), packet_(av_packet_alloc()) {}

    // The next sample of the window, its times moved back by from_; false at its end. Without
    // a window (from the start, to the end) the priming samples before zero come too.
    bool next() {
        while (reader_->next(sample_)) {
            if (until_ > 0 && sample_.presentationTime >= until_)
                return false;
            if (from_ == 0 || sample_.presentationTime >= from_) {
                sample_.decodeTime -= from_;
                sample_.presentationTime -= from_;
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<MovieSampleReader> reader_;
    AVStream* stream_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    CompressedSample sample_;
    std::int64_t from_ = 0, until_ = 0;
    bool more_ = false;
};

// How far ahead of the pictures the sound is written, in seconds.
constexpr double soundLead = 0.5;

// One movie being encoded: pictures in, an H.264 QuickTime movie out. Unless finish() succeeds,
// the partial file is removed.
class MovieEncoder {
public:
    MovieEncoder(const std::filesystem::path& to, int width, int height)
        : out_(to), to_(to), codedWidth_(width & ~1), codedHeight_(height & ~1) {}

    int codedWidth() const { return codedWidth_; }
    int codedHeight() const { return codedHeight_; }

    Result<> open(int fps) { return open(AVRational{std::max(fps, 1), 1}, Container::quickTime); }

    // Starts the movie at rate frames a second, with the sound of sound.soundFrom when given.
    Result<> open(AVRational rate, Container container, const StreamOptions& sound = {}) {
        quietLibraries();
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return Error{"no H.264 encoder"};
        const char* muxer = container == Container::mpeg4 ? "mp4" : "mov";
        if (avformat_alloc_output_context2(&out_.format(), nullptr, muxer, to_.c_str()) < 0 ||
            !out_.format())
            return Error{"the movie cannot be made"};
        fmt_ = out_.format();
        stream_ = avformat_new_stream(fmt_, nullptr);
        enc_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!stream_ || !enc_ || !packet_)
            return Error{"out of memory"};
        // H.264 4:2:0 codes whole chroma samples: an odd side is brought down to even.
        configureEncoder(*enc_, codedWidth_, codedHeight_, rate,
                         (fmt_->oformat->flags & AVFMT_GLOBALHEADER) != 0);
        if (avcodec_open2(enc_.get(), codec, nullptr) < 0 ||
            avcodec_parameters_from_context(stream_->codecpar, enc_.get()) < 0)
            return Error{"the encoder does not start"};
        stream_->time_base = enc_->time_base;
        stream_->avg_frame_rate = rate;
        if (!sound.soundFrom.empty())
            sound_ = SoundCopy::open(fmt_, sound.soundFrom, sound.soundStart, sound.soundDuration);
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
        if (sound_) {
            if (auto written = sound_->writeUntil(fmt_, INFINITY); !written)
                return written;
        }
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
            const double until = double(packet_->dts) * av_q2d(stream_->time_base) + soundLead;
            if (av_write_frame(fmt_, packet_.get()) < 0)
                return Error{"the movie cannot be written"};
            av_packet_unref(packet_.get());
            if (sound_) {
                if (auto written = sound_->writeUntil(fmt_, until); !written)
                    return written;
            }
        }
    }

    MovieOutput out_;
    std::filesystem::path to_;
    const int codedWidth_, codedHeight_;
    AVFormatContext* fmt_ = nullptr;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> enc_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<SoundCopy> sound_;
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
        std::vector<std::uint8_t> bytes;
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

// Received pictures that a plan needs again later, as coded YUV 4:2:0 planes in a scratch file,
// one slot per picture; the file goes with the store.
class PictureStore {
public:
    PictureStore(std::filesystem::path path, int width, int height)
        : path_(std::move(path)), width_(width), height_(height) {}
    ~PictureStore() {
        if (fd_ >= 0) {
            ::close(fd_);
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    bool put(std::int64_t index, const AVFrame& picture) {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd_ < 0)
                return false;
        }
        buffer_.resize(slotBytes());
        std::uint8_t* out = buffer_.data();
        forEachRow(picture, [&](std::uint8_t* row, int bytes) {
            std::memcpy(out, row, std::size_t(bytes));
            out += bytes;
        });
        return ::pwrite(fd_, buffer_.data(), buffer_.size(), offset(index)) ==
               ssize_t(buffer_.size());
    }

    bool get(std::int64_t index, AVFrame& picture) {
        buffer_.resize(slotBytes());
        if (fd_ < 0 || av_frame_make_writable(&picture) < 0 ||
            ::pread(fd_, buffer_.data(), buffer_.size(), offset(index)) != ssize_t(buffer_.size()))
            return false;
        const std::uint8_t* in = buffer_.data();
        forEachRow(picture, [&](std::uint8_t* row, int bytes) {
            std::memcpy(row, in, std::size_t(bytes));
            in += bytes;
        });
        return true;
    }

private:
    std::size_t slotBytes() const { return std::size_t(width_) * height_ * 3 / 2; }
    off_t offset(std::int64_t index) const { return off_t(index) * off_t(slotBytes()); }
    // Calls use(row, bytes) for every row of the three planes (AVFrame's planes are writable
    // through a const frame; the callers see to it that they may be written).
    template <typename Use> void forEachRow(const AVFrame& picture, Use use) const {
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? width_ / 2 : width_, h = plane ? height_ / 2 : height_;
            for (int y = 0; y < h; ++y)
                use(picture.data[plane] + std::ptrdiff_t(y) * picture.linesize[plane], w);
        }
    }

    std::filesystem::path path_;
    int width_, height_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

// (1 - mix) * a + mix * b, plane by plane, into out (all coded width x height 4:2:0).
void blend(const AVFrame& a, const AVFrame& b, double mix, AVFrame& out, int width, int height) {
    const int m = int(std::lround(std::clamp(mix, 0.0, 1.0) * 256));
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* pa = a.data[plane] + std::ptrdiff_t(y) * a.linesize[plane];
            const std::uint8_t* pb = b.data[plane] + std::ptrdiff_t(y) * b.linesize[plane];
            std::uint8_t* po = out.data[plane] + std::ptrdiff_t(y) * out.linesize[plane];
            for (int x = 0; x < w; ++x)
                po[x] = std::uint8_t((pa[x] * (256 - m) + pb[x] * m + 128) >> 8);
        }
    }
}

// Brings a received picture into `picture` (coded width x height 4:2:0): RGBA through the
// converter, YUV planes copied (an odd last row or column left out).
bool takePicture(const std::vector<std::uint8_t>& bytes, PictureFormat format, int width,
                 int height, SwsContext* convert, AVFrame& picture) {
    if (av_frame_make_writable(&picture) < 0)
        return false;
    const int codedWidth = picture.width, codedHeight = picture.height;
    if (format == PictureFormat::rgba) {
        const uint8_t* src[1] = {bytes.data()};
        const int stride[1] = {width * 4};
        return sws_scale(convert, src, stride, 0, codedHeight, picture.data, picture.linesize) ==
               codedHeight;
    }
    const std::size_t chromaWidth = std::size_t(width + 1) / 2,
                      chromaHeight = std::size_t(height + 1) / 2;
    const std::uint8_t* planes[3] = {bytes.data(), bytes.data() + std::size_t(width) * height,
                                     bytes.data() + std::size_t(width) * height +
                                         chromaWidth * chromaHeight};
    const std::size_t strides[3] = {std::size_t(width), chromaWidth, chromaWidth};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? codedWidth / 2 : codedWidth,
                  h = plane ? codedHeight / 2 : codedHeight;
        for (int y = 0; y < h; ++y)
            std::memcpy(picture.data[plane] + std::ptrdiff_t(y) * picture.linesize[plane],
                        planes[plane] + std::size_t(y) * strides[plane], std::size_t(w));
    }
    return true;
}

// The movie's pictures from the received ones, following a plan (or in arrival order without
// one): each received picture goes in once it is converted, and every planned picture that it
// completes is encoded at once.
class PlannedPictures {
public:
    PlannedPictures(MovieEncoder& movie, std::vector<PlannedPicture> plan,
                    const std::filesystem::path& to)
        : movie_(movie), plan_(std::move(plan)),
          store_(to.string() + ".pictures", movie.codedWidth(), movie.codedHeight()) {
        for (std::size_t k = 0; k < plan_.size(); ++k) {
            for (std::int64_t i : {plan_[k].from, plan_[k].with}) {
                if (i < 0)
                    continue;
                if (std::size_t(i) >= lastUse_.size())
                    lastUse_.resize(std::size_t(i) + 1, -1);
                lastUse_[std::size_t(i)] = std::int64_t(k);
            }
        }
    }

    Result<> allocate() {
        for (FramePtr* f : {&first_, &second_, &mixed_}) {
            *f = newFrame(movie_.codedWidth(), movie_.codedHeight());
            if (!*f)
                return Error{"out of memory"};
        }
        return {};
    }

    // Received picture `index`, converted.
    Result<> add(std::int64_t index, AVFrame& picture) {
        if (plan_.empty())
            return movie_.add(picture);
        for (; next_ < plan_.size(); ++next_) {
            const PlannedPicture& p = plan_[next_];
            if (std::max(p.from, p.with) > index)
                break;
            AVFrame* a = fetch(p.from, index, picture, *first_);
            AVFrame* b = p.with >= 0 ? fetch(p.with, index, picture, *second_) : nullptr;
            if (!a || (p.with >= 0 && !b))
                return Error{"a picture the plan needs again cannot be read back"};
            AVFrame* out = a;
            if (b) {
                if (av_frame_make_writable(mixed_.get()) < 0)
                    return Error{"out of memory"};
                blend(*a, *b, p.mix, *mixed_, movie_.codedWidth(), movie_.codedHeight());
                out = mixed_.get();
            }
            if (auto added = movie_.add(*out); !added)
                return added;
        }
        if (std::size_t(index) < lastUse_.size() &&
            lastUse_[std::size_t(index)] >= std::int64_t(next_) && !store_.put(index, picture))
            return Error{"a picture the plan needs again cannot be kept"};
        return {};
    }

    // Whether every planned picture was made.
    bool complete() const { return next_ >= plan_.size(); }

private:
    AVFrame* fetch(std::int64_t wanted, std::int64_t current, AVFrame& picture, AVFrame& into) {
        if (wanted == current)
            return &picture;
        return store_.get(wanted, into) ? &into : nullptr;
    }

    MovieEncoder& movie_;
    std::vector<PlannedPicture> plan_;
    std::vector<std::int64_t> lastUse_; // by received picture: the last planned picture using it
    PictureStore store_;
    FramePtr first_, second_, mixed_;
    std::size_t next_ = 0;
};

// The encoding thread of a stream: pictures converted and encoded as they come, the movie
// finished once no more will come.
void runStream(const std::shared_ptr<Stream::State>& state, int width, int height,
               const std::filesystem::path& to, const StreamOptions& options) {
    pthread_setname_np(pthread_self(), "lumo.live.frames");
    Result<> outcome;
    std::optional<MovieEncoder> movie;
    std::optional<PlannedPictures> planned;
    std::unique_ptr<SwsContext, SwsFree> convert;
    FramePtr picture;
    try {
        std::error_code ec;
        std::filesystem::remove(to, ec);
        movie.emplace(to, width, height);
        outcome = movie->open(AVRational{options.rateNumerator, options.rateDenominator},
                              options.container, options);
        if (outcome) {
            planned.emplace(*movie, options.plan, to);
            outcome = planned->allocate();
        }
        if (outcome) {
            picture = newFrame(movie->codedWidth(), movie->codedHeight());
            if (options.format == PictureFormat::rgba) {
                convert.reset(sws_getContext(movie->codedWidth(), movie->codedHeight(),
                                             AV_PIX_FMT_RGBA, movie->codedWidth(),
                                             movie->codedHeight(), AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                             nullptr, nullptr, nullptr));
                if (convert) {
                    // Full-range RGB to limited-range BT.601 video, as the JPEG frames are.
                    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
                    sws_setColorspaceDetails(convert.get(), coefficients, 1, coefficients, 0, 0,
                                             1 << 16, 1 << 16);
                }
            }
            if (!picture || (options.format == PictureFormat::rgba && !convert))
                outcome = Error{"out of memory"};
        }
    } catch (const std::exception&) {
        outcome = Error{"out of memory"};
    }
    const std::size_t expected = pictureBytes(options.format, width, height);
    std::int64_t count = 0;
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
        if (next.bytes.size() != expected) {
            outcome = Error{"a picture of the wrong size"};
            continue;
        }
        if (!takePicture(next.bytes, options.format, width, height, convert.get(), *picture)) {
            outcome = Error{"the encoder failed"};
            continue;
        }
        outcome = planned->add(count, *picture);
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
    if (outcome && !cancelled) {
        if (count == 0)
            outcome = Error{"no frames"};
        else if (!planned->complete())
            outcome = Error{"a picture the plan names never came"};
        else
            outcome = movie->finish();
    }
    planned.reset();
    movie.reset(); // an unfinished movie is removed here
    if (!cancelled && completion) {
        MainQueue::async([completion = std::move(completion), outcome = std::move(outcome)] {
            completion(outcome);
        });
    }
}

} // namespace

std::size_t pictureBytes(PictureFormat format, int width, int height) {
    if (width < 1 || height < 1)
        return 0;
    if (format == PictureFormat::rgba)
        return std::size_t(width) * std::size_t(height) * 4;
    return std::size_t(width) * std::size_t(height) +
           2 * (std::size_t(width + 1) / 2) * (std::size_t(height + 1) / 2);
}

bool StreamOptions::setRate(double framesPerSecond) {
    if (!std::isfinite(framesPerSecond) || framesPerSecond < 1 || framesPerSecond > 1000)
        return false;
    const AVRational rate = av_d2q(framesPerSecond, 100000);
    if (rate.num < 1 || rate.den < 1)
        return false;
    rateNumerator = rate.num;
    rateDenominator = rate.den;
    return true;
}

bool acceptsPlan(const std::vector<PlannedPicture>& plan, std::int64_t received) {
    if (received < 1 || plan.size() > std::size_t(received) * 4)
        return false;
    return std::all_of(plan.begin(), plan.end(), [received](const PlannedPicture& p) {
        return p.from >= 0 && p.from < received && p.with >= -1 && p.with < received &&
               std::isfinite(p.mix) && p.mix >= 0 && p.mix <= 1;
    });
}

std::shared_ptr<Stream> Stream::start(int width, int height, std::filesystem::path to,
                                      StreamOptions options) {
    if (!acceptsSize(width, height) || options.rateNumerator < 1 || options.rateDenominator < 1)
        return nullptr;
    const bool planValid =
        std::all_of(options.plan.begin(), options.plan.end(), [](const PlannedPicture& p) {
            return p.from >= 0 && p.with >= -1 && std::isfinite(p.mix) && p.mix >= 0 && p.mix <= 1;
        });
    if (!planValid)
        return nullptr;
    auto stream = std::shared_ptr<Stream>(new Stream(width, height, options.format));
    auto state = stream->state_;
    try {
        std::thread([state, width, height, to = std::move(to), options = std::move(options)] {
            runStream(state, width, height, to, options);
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return stream;
}

std::shared_ptr<Stream> Stream::start(int width, int height, int fps, std::filesystem::path to) {
    StreamOptions options;
    options.rateNumerator = std::max(fps, 1);
    return start(width, height, std::move(to), std::move(options));
}

Stream::Stream(int width, int height, PictureFormat format)
    : state_(std::make_shared<State>()), width_(width), height_(height), format_(format) {}

Stream::~Stream() {
    cancel();
}

void Stream::addPixels(std::vector<std::uint8_t> picture, std::shared_ptr<void> hold) {
    std::lock_guard lock(state_->mutex);
    if (state_->finishing || state_->cancelled) {
        release(std::move(hold));
        return;
    }
    state_->queue.push_back({std::move(picture), std::move(hold)});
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
