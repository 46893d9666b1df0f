/*
 * Exports a movie to a QuickTime file on a worker thread in one of three ways: packets copied
 * without decoding, video re-encoded to H.264 with its own times, or video drawn through a
 * composition at a fixed frame rate. Each way opens a Muxer, adds the output streams, writes the
 * header, pumps packets from the session's demuxer and ends with the trailer; where it re-encodes,
 * decoders are flushed before encoders. Errors travel upward as optional strings, an empty one
 * meaning success, and a Muxer that was not finished deletes its file.
 */
#include "MovieExportSession.h"

#include "FfmpegSupport.h"
#include "platform/WorkerPool.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace lumo {
namespace {

using ffmpeg::errorText;

// x264 settings of the high-quality preset: constant quality close to transparent, a key frame
// every second of frames.
constexpr const char* x264Preset = "fast";
constexpr const char* x264Crf = "16";

// The error text is appended directly, so what has to bring its own separator.
std::string describe(const char* what, int code) {
    return std::string(what) + errorText(code);
}

// Owns the output of one export: the QuickTime muxer, and the file until the export succeeds.
class Muxer {
public:
    // avformat_free_context does not close pb, so the file is closed first. Unless finish
    // succeeded the file is then removed, so that a failed export does not leave half a movie
    // behind. A removal error is dropped, as a destructor cannot report it.
    ~Muxer() {
        if (oc_) {
            if (oc_->pb) {
                avio_closep(&oc_->pb);
            }
            avformat_free_context(oc_);
        }
        if (!finished_ && !path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    // Only sets up the container; the file is not created until start. path_ is stored first, so
    // from here on the destructor removes whatever is at path unless finish succeeds.
    std::optional<std::string> open(const std::filesystem::path& path) {
        path_ = path;
        int rc = avformat_alloc_output_context2(&oc_, nullptr, "mov", path.c_str());
        if (rc < 0 || !oc_) {
            return describe("无法创建影片：", rc);
        }
        return std::nullopt;
    }

    AVFormatContext* context() { return oc_; }
    // QuickTime keeps codec setup data in the header instead of in the packets, and an encoder has
    // to know this before it is opened.
    bool needsGlobalHeader() const { return (oc_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

    // The streams must all have been added by now, as the header describes them. The muxer may
    // replace a stream's time_base here, so packet times can be rescaled only after this call.
    // Entries it recognises are taken out of options; the caller frees the rest.
    std::optional<std::string> start(AVDictionary** options) {
        int rc = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            return describe("无法写入影片：", rc);
        }
        rc = avformat_write_header(oc_, options);
        if (rc < 0) {
            return describe("无法写入影片：", rc);
        }
        return std::nullopt;
    }

    // av_interleaved_write_frame orders the packets of different streams by decode time and may
    // hold some back. It takes over the packet's reference and leaves pkt blank, even on failure,
    // so the caller can reuse pkt at once but must not read its old fields.
    std::optional<std::string> write(AVPacket* pkt) {
        int rc = av_interleaved_write_frame(oc_, pkt);
        if (rc < 0) {
            return describe("写入影片失败：", rc);
        }
        return std::nullopt;
    }

    // The index of a QuickTime movie is written with the trailer, so a file without it cannot be
    // played. Closing can still report a late write error, which is why finished_ is set only
    // after both steps succeed.
    std::optional<std::string> finish() {
        int rc = av_write_trailer(oc_);
        if (rc < 0) {
            return describe("写入影片失败：", rc);
        }
        rc = avio_closep(&oc_->pb);
        if (rc < 0) {
            return describe("写入影片失败：", rc);
        }
        finished_ = true;
        return std::nullopt;
    }

private:
    // Owned here; the streams handed out by avformat_new_stream live and die with it.
    AVFormatContext* oc_ = nullptr;
    std::filesystem::path path_;
    bool finished_ = false;
};

// Side data describes a whole stream, for example its display rotation. The bytes are copied
// because each stream frees its own.
void copyStreamSideData(const AVStream* from, AVStream* to) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& sd = from->side_data[i];
        if (uint8_t* dst = av_stream_new_side_data(to, sd.type, sd.size)) {
            std::memcpy(dst, sd.data, sd.size);
        }
    }
}

// Movie-level tags worth carrying into the new file (the old container's brand tags are not).
// Reverse-DNS keys need the 'mdta' key form to survive.
void copyMovieTags(const AVFormatContext* in, AVFormatContext* out, AVDictionary** options) {
    // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry in turn, and e is the position to
    // go on from.
    const AVDictionaryEntry* e = nullptr;
    bool reverseDns = false;
    while ((e = av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        std::string_view key = e->key;
        if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" ||
            key == "encoder") {
            continue;
        }
        // A key such as "org.example.title" contains dots and sets the flag, "title" does not. One
        // such key is enough to switch the whole file to the other key form.
        reverseDns |= key.find('.') != std::string_view::npos;
        av_dict_set(&out->metadata, e->key, e->value, 0);
    }
    if (reverseDns) {
        av_dict_set(options, "movflags", "use_metadata_tags", 0);
    }
}

// avformat_query_codec gives 1 for yes, 0 for no and a negative code when it cannot tell; only a
// clear yes counts.
bool storableInMovie(const AVCodecParameters* p) {
    if (p->codec_id == AV_CODEC_ID_NONE) {
        return false;
    }
    const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
    return mov && avformat_query_codec(mov, p->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

// ---- H.264 encoding --------------------------------------------------------------------------

class VideoEncoder {
public:
    // Opens libx264 and adds its stream to mux, so it must run before mux.start. timeBase becomes
    // the unit of the pts and duration passed to encode. With a null colorsFrom the colours stay
    // unspecified and the pixels square.
    std::optional<std::string> open(Muxer& mux, int width, int height, AVRational timeBase,
                                    AVRational frameRate, const AVCodecParameters* colorsFrom) {
        // colorsFrom gives the colour description and the pixel aspect ratio to keep.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            return std::string("没有 H.264 编码器");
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
        // The rate is rounded to whole frames: 30000/1001 gives 30 and 25/1 gives 25. An unknown
        // rate uses 30, and max keeps a rate below 0.5 from giving 0.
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
        if (mux.needsGlobalHeader()) {
            ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", x264Preset, 0);
        av_dict_set(&opts, "crf", x264Crf, 0);
        av_dict_set(&opts, "profile", "high", 0);
        // avcodec_open2 takes the options it uses out of opts; what remains is freed before the
        // result is looked at, so the error path does not leak it.
        int rc = avcodec_open2(ctx_.get(), codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) {
            return describe("无法打开 H.264 编码器：", rc);
        }
        stream_ = avformat_new_stream(mux.context(), nullptr);
        if (!stream_) {
            return std::string("无法创建视频轨道");
        }
        // Comes after avcodec_open2, because only the opened encoder has the extradata that goes
        // into the movie header.
        avcodec_parameters_from_context(stream_->codecpar, ctx_.get());
        stream_->time_base = timeBase;
        return std::nullopt;
    }

    AVStream* stream() { return stream_; }
    AVCodecContext* context() { return ctx_.get(); }

    // Sends a frame lasting duration (encoder time base; nullptr flushes) and writes every packet
    // that comes out, each with the duration of its picture so that the movie ends where the last
    // picture does.
    std::optional<std::string> encode(AVFrame* frame, std::int64_t duration, Muxer& mux) {
        // Packets leave the encoder late and in decode order: pictures 0, 1, 2, 3 may come out as
        // 0, 3, 1, 2. The duration is therefore parked under the picture's pts until the packet
        // with that pts appears.
        if (frame && duration > 0) {
            durations_[frame->pts] = duration;
        }
        int rc = avcodec_send_frame(ctx_.get(), frame);
        if (rc < 0) {
            return describe("编码失败：", rc);
        }
        for (;;) {
            rc = avcodec_receive_packet(ctx_.get(), packet_.get());
            // EAGAIN means the encoder wants more frames and EOF that a flush is complete; both
            // end the call normally.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return std::nullopt;
            }
            if (rc < 0) {
                return describe("编码失败：", rc);
            }
            // Must come before the rescale, which converts the duration together with pts and dts.
            // Erasing limits the map to pictures still inside the encoder.
            if (auto it = durations_.find(packet_->pts); it != durations_.end()) {
                packet_->duration = it->second;
                durations_.erase(it);
            }
            // With an encoder base of 1/30 and a stream base of 1/15360, pts 2 becomes 1024.
            av_packet_rescale_ts(packet_.get(), ctx_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if (auto e = mux.write(packet_.get())) {
                return e;
            }
        }
    }

private:
    std::map<std::int64_t, std::int64_t> durations_;
    ffmpeg::Codec ctx_;
    ffmpeg::Packet packet_{av_packet_alloc()};
    // Owned by the muxer's context, so it must not be used after that Muxer is gone.
    AVStream* stream_ = nullptr;
};

// Returns an opened decoder, or null when no decoder exists, memory runs out or the parameters are
// refused. Callers turn null into their own message.
ffmpeg::Codec openDecoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        return nullptr;
    }
    ffmpeg::Codec ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) {
        return nullptr;
    }
    // Packets arrive in the stream's units, and the decoder needs to know them to work with packet
    // times.
    ctx->pkt_timebase = st->time_base;
    // 0 lets FFmpeg choose the number of threads.
    ctx->thread_count = 0;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return ctx;
}

// 1081 becomes 1082, while 1080 stays as it is.
int roundUpEven(int v) {
    return v + (v & 1);
}

// ---- Frame rendering through an axis-aligned transform ----------------------------------------

// Turns decoded frames into encoder frames of a fixed even size: scale (swscale), then a window of
// the scaled frame copied with any quarter turn or mirroring.
class FrameRenderer {
public:
    // transform maps coded pixel coordinates to output pixel coordinates.
    std::optional<std::string> configure(int codedWidth, int codedHeight, AffineTransform t,
                                         int outWidth, int outHeight) {
        // Accepted are transforms that map axes to axes: b and c zero (scaling, mirroring) or a
        // and d zero (quarter turns). A 45-degree turn has all four set and is refused. With a = d
        // = 0.5 a 1920x1080 picture is scaled to 960x540.
        constexpr double eps = 1e-9;
        outWidth_ = outWidth;
        outHeight_ = outHeight;
        if (std::fabs(t.b) < eps && std::fabs(t.c) < eps && std::fabs(t.a) > eps &&
            std::fabs(t.d) > eps) {
            swap_ = false;
            // Even and at least 2, so that the half-size chroma planes have whole sizes of at
            // least one pixel.
            scaledWidth_ = roundUpEven(std::max(2, int(std::lround(codedWidth * std::fabs(t.a)))));
            scaledHeight_ =
                roundUpEven(std::max(2, int(std::lround(codedHeight * std::fabs(t.d)))));
            columnsForward_ = t.a > 0;
            rowsForward_ = t.d > 0;
        } else if (std::fabs(t.a) < eps && std::fabs(t.d) < eps && std::fabs(t.b) > eps &&
                   std::fabs(t.c) > eps) {
            // Output x follows coded y, output y follows coded x.
            swap_ = true;
            // The scaled frame keeps the coded orientation, as the turn happens later in
            // copyPlane. With b = 1, c = -1 and tx = 1080 a 1920x1080 picture stays 1920x1080;
            // output column 0 then shows scaled row 1079, and output row 0 shows scaled column 0.
            scaledWidth_ = roundUpEven(std::max(2, int(std::lround(codedWidth * std::fabs(t.b)))));
            scaledHeight_ =
                roundUpEven(std::max(2, int(std::lround(codedHeight * std::fabs(t.c)))));
            columnsForward_ = t.c > 0; // output x against scaled rows
            rowsForward_ = t.b > 0;    // output y against scaled columns
        } else {
            return std::string("不支持的画面变换");
        }
        // Offsets kept even so that the half-size chroma planes line up with luma.
        offsetX_ = 2 * int(std::lround(t.tx / 2));
        // A ty of 5 gives lround(2.5) = 3, so the offset is 6 in luma and 3 in chroma.
        offsetY_ = 2 * int(std::lround(t.ty / 2));
        frame_.reset(av_frame_alloc());
        scaled_.reset(av_frame_alloc());
        frame_->format = scaled_->format = AV_PIX_FMT_YUV420P;
        frame_->width = outWidth;
        frame_->height = outHeight;
        scaled_->width = scaledWidth_;
        scaled_->height = scaledHeight_;
        if (av_frame_get_buffer(frame_.get(), 0) < 0 || av_frame_get_buffer(scaled_.get(), 0) < 0) {
            return std::string("内存不足");
        }
        // The tables depend only on the sizes, directions and offsets set above, so they are built
        // once and reused for each frame.
        buildTables();
        return std::nullopt;
    }

    // The rendered picture of src (valid until the next call).
    std::optional<std::string> render(const AVFrame* src, AVFrame*& out) {
        // The context is rebuilt only when the source size or format changes, so a stream that
        // changes resolution midway still arrives at the fixed scaled size.
        sws_ = sws_getCachedContext(sws_, src->width, src->height, AVPixelFormat(src->format),
                                    scaledWidth_, scaledHeight_, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                    nullptr, nullptr, nullptr);
        if (!sws_) {
            return std::string("无法转换画面格式");
        }
        // The encoder may still hold a reference to the previous picture's buffers, and writing
        // into them would alter a queued frame. In that case frame_ gets new buffers here, which
        // is why copyPlane fetches the data pointers again on each call.
        if (av_frame_make_writable(frame_.get()) < 0) {
            return std::string("内存不足");
        }
        sws_scale(sws_, src->data, src->linesize, 0, src->height, scaled_->data, scaled_->linesize);
        for (int plane = 0; plane < 3; ++plane) {
            copyPlane(plane);
        }
        out = frame_.get();
        return std::nullopt;
    }

    // sws_freeContext accepts null, which is what sws_ still is if render was not called.
    ~FrameRenderer() { sws_freeContext(sws_); }

private:
    // Maps each output index to a source index. Forward subtracts the offset, backward mirrors:
    // with offset 1920, output 0 shows 1919 and output 1919 shows 0. Clamping repeats the edge
    // pixel where the window reaches past the picture and keeps each entry between 0 and limit -
    // 1.
    static std::vector<int> indexTable(int outCount, int offset, bool forward, int limit) {
        std::vector<int> table(static_cast<std::size_t>(outCount));
        for (int i = 0; i < outCount; ++i) {
            int s = forward ? i - offset : offset - 1 - i;
            table[std::size_t(i)] = std::clamp(s, 0, limit - 1);
        }
        return table;
    }

    void buildTables() {
        // Plane 0 is luma; planes 1 and 2 are chroma at half size both ways, so sizes and offsets
        // are halved together.
        for (int plane = 0; plane < 3; ++plane) {
            int shift = plane == 0 ? 0 : 1;
            int ow = outWidth_ >> shift, oh = outHeight_ >> shift;
            int sw = scaledWidth_ >> shift, sh = scaledHeight_ >> shift;
            int ox = offsetX_ >> shift, oy = offsetY_ >> shift;
            // For each output column and row, the scaled frame's column or row it shows.
            columnTable_[plane] = indexTable(ow, ox, columnsForward_, swap_ ? sh : sw);
            // With a quarter turn the limits change places: output rows run along the scaled width
            // and output columns along the scaled height.
            rowTable_[plane] = indexTable(oh, oy, rowsForward_, swap_ ? sw : sh);
        }
    }

    // Relies on buildTables having run for the current sizes: the table entries already lie inside
    // the scaled plane, so no bounds are checked per pixel.
    void copyPlane(int plane) {
        int shift = plane == 0 ? 0 : 1;
        int ow = outWidth_ >> shift, oh = outHeight_ >> shift;
        const uint8_t* src = scaled_->data[plane];
        int srcStride = scaled_->linesize[plane];
        uint8_t* dst = frame_->data[plane];
        int dstStride = frame_->linesize[plane];
        const auto& cols = columnTable_[plane];
        const auto& rows = rowTable_[plane];
        for (int y = 0; y < oh; ++y) {
            uint8_t* d = dst + std::ptrdiff_t(y) * dstStride;
            if (!swap_) {
                const uint8_t* s = src + std::ptrdiff_t(rows[y]) * srcStride;
                for (int x = 0; x < ow; ++x) {
                    d[x] = s[cols[x]];
                }
            } else {
                // Output row y shows scaled column rows[y]; output column x shows scaled row
                // cols[x].
                const uint8_t* s = src + rows[y];
                for (int x = 0; x < ow; ++x) {
                    d[x] = s[std::ptrdiff_t(cols[x]) * srcStride];
                }
            }
        }
    }

    SwsContext* sws_ = nullptr;
    ffmpeg::Frame frame_, scaled_;
    int outWidth_ = 0, outHeight_ = 0;
    int scaledWidth_ = 0, scaledHeight_ = 0;
    int offsetX_ = 0, offsetY_ = 0;
    bool swap_ = false, columnsForward_ = true, rowsForward_ = true;
    // One table per plane, its entries counted in pixels of that plane.
    std::vector<int> columnTable_[3], rowTable_[3];
};

// ---- Audio to AAC ------------------------------------------------------------------------------

class AudioTranscoder {
public:
    ~AudioTranscoder() {
        swr_free(&swr_);
        if (fifo_) {
            av_audio_fifo_free(fifo_);
        }
    }

    // Builds the chain of decoder, resampler, fifo and encoder and adds the AAC stream to mux, so
    // it must run before mux.start. The pointer in is kept, so the input must outlive this object.
    std::optional<std::string> open(const AVStream* in, Muxer& mux) {
        input_ = in;
        decoder_ = openDecoder(in);
        if (!decoder_) {
            return std::string("无法解码音频");
        }
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) {
            return std::string("没有 AAC 编码器");
        }
        encoder_.reset(avcodec_alloc_context3(codec));
        // The source rate is kept if the encoder lists it, otherwise the track is resampled to
        // 48000. An encoder without a list also gets 48000.
        int rate = 48000;
        for (const int* r = codec->supported_samplerates; r && *r; ++r) {
            if (*r == decoder_->sample_rate) {
                rate = *r;
            }
        }
        encoder_->sample_rate = rate;
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        int channels = decoder_->ch_layout.nb_channels;
        // One or two channels are kept, more are mixed down to stereo and an unknown count becomes
        // mono. A 5.1 track thus gives 2 channels at 256000 bits per second.
        if (channels <= 0 || channels > 2) {
            channels = channels > 2 ? 2 : 1;
        }
        av_channel_layout_default(&encoder_->ch_layout, channels);
        encoder_->bit_rate = 128000 * channels;
        // One tick per sample, so that drain can count pts in samples.
        encoder_->time_base = {1, rate};
        if (mux.needsGlobalHeader()) {
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        int rc = avcodec_open2(encoder_.get(), codec, nullptr);
        if (rc < 0) {
            return describe("无法打开 AAC 编码器：", rc);
        }
        AVChannelLayout inLayout;
        // The resampler needs a known layout to mix from. An unspecified order gets the default
        // layout for its channel count, or mono when the count is 0.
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
            return std::string("无法转换音频");
        }
        // Decoded frames and encoder frames differ in length, so samples wait here in between.
        // 4096 is just the starting size, as av_audio_fifo_write enlarges the fifo when needed.
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 4096);
        stream_ = avformat_new_stream(mux.context(), nullptr);
        if (!fifo_ || !stream_) {
            return std::string("内存不足");
        }
        avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        stream_->time_base = encoder_->time_base;
        av_dict_copy(&stream_->metadata, in->metadata, 0);
        return std::nullopt;
    }

    // Pushes one packet through decoding, resampling, the fifo, the encoder and the muxer. A null
    // pkt ends the track, and nothing may be fed after it.
    std::optional<std::string> feed(AVPacket* pkt, Muxer& mux) {
        int rc = avcodec_send_packet(decoder_.get(), pkt);
        // A damaged packet is passed over instead of failing the whole export.
        if (rc < 0 && rc != AVERROR_INVALIDDATA) {
            return describe("解码音频失败：", rc);
        }
        for (;;) {
            rc = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                break;
            }
            if (rc < 0) {
                return describe("解码音频失败：", rc);
            }
            // Only the first frame's time is taken from the source, so a track that starts late
            // keeps its start: 4410 at 1/44100 becomes 4800 at 1/48000. After that drain counts
            // samples.
            if (!started_) {
                std::int64_t ts = frame_->best_effort_timestamp;
                next_ = ts == AV_NOPTS_VALUE
                            ? 0
                            : av_rescale_q(ts, input_->time_base, encoder_->time_base);
                started_ = true;
            }
            if (auto e = convert(frame_.get())) {
                return e;
            }
            av_frame_unref(frame_.get());
            // Full encoder frames are taken out right away, leaving less than one frame in the
            // fifo between calls.
            if (auto e = drain(mux, false)) {
                return e;
            }
        }
        if (!pkt) {
            // The decoder is empty now. What is left comes out stage by stage: samples held in the
            // resampler, the last short frame in the fifo, then packets still in the encoder.
            // Flushing a later stage first would leave the earlier one's samples nowhere to go.
            if (auto e = convert(nullptr)) {
                return e;
            }
            if (auto e = drain(mux, true)) {
                return e;
            }
            return encode(nullptr, mux);
        }
        return std::nullopt;
    }

    int inputIndex() const { return input_->index; }

private:
    // Resamples one decoded frame into the fifo; a null in asks the resampler for what it still
    // holds.
    std::optional<std::string> convert(const AVFrame* in) {
        // An upper bound that includes samples held back by earlier calls; the real count is the
        // result of swr_convert. Zero means there is nothing to fetch.
        int capacity = swr_get_out_samples(swr_, in ? in->nb_samples : 0);
        if (capacity <= 0) {
            return std::nullopt;
        }
        uint8_t** buffers = nullptr;
        int channels = encoder_->ch_layout.nb_channels;
        if (av_samples_alloc_array_and_samples(&buffers, nullptr, channels, capacity,
                                               AV_SAMPLE_FMT_FLTP, 0) < 0) {
            return std::string("内存不足");
        }
        int got =
            swr_convert(swr_, buffers, capacity, in ? (const uint8_t**)in->extended_data : nullptr,
                        in ? in->nb_samples : 0);
        std::optional<std::string> error;
        if (got < 0) {
            error = std::string("无法转换音频");
        } else if (got > 0 && av_audio_fifo_write(fifo_, (void**)buffers, got) < got) {
            error = std::string("内存不足");
        }
        // The samples are one block starting at buffers[0] and the pointer array is a second
        // allocation, so both are freed, after an error as well.
        av_freep(&buffers[0]);
        av_freep(&buffers);
        return error;
    }

    // Cuts the fifo into frames of the size the encoder takes. With 1024 samples per frame and
    // 2500 waiting, two frames go out and 452 samples stay, to be sent as a short frame once all
    // is true.
    std::optional<std::string> drain(Muxer& mux, bool all) {
        const int frameSize = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
        while (av_audio_fifo_size(fifo_) >= frameSize || (all && av_audio_fifo_size(fifo_) > 0)) {
            int n = std::min(frameSize, av_audio_fifo_size(fifo_));
            ffmpeg::Frame out(av_frame_alloc());
            out->nb_samples = n;
            out->format = AV_SAMPLE_FMT_FLTP;
            out->sample_rate = encoder_->sample_rate;
            av_channel_layout_copy(&out->ch_layout, &encoder_->ch_layout);
            if (av_frame_get_buffer(out.get(), 0) < 0 ||
                av_audio_fifo_read(fifo_, (void**)out->data, n) < n) {
                return std::string("内存不足");
            }
            // next_ moves on by the samples sent, so consecutive frames join without gap or
            // overlap.
            out->pts = next_;
            next_ += n;
            if (auto e = encode(out.get(), mux)) {
                return e;
            }
        }
        return std::nullopt;
    }

    // A null frame flushes the encoder. The stream's time base is read for each packet because it
    // is final only after mux.start.
    std::optional<std::string> encode(AVFrame* frame, Muxer& mux) {
        int rc = avcodec_send_frame(encoder_.get(), frame);
        if (rc < 0) {
            return describe("音频编码失败：", rc);
        }
        for (;;) {
            rc = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return std::nullopt;
            }
            if (rc < 0) {
                return describe("音频编码失败：", rc);
            }
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if (auto e = mux.write(packet_.get())) {
                return e;
            }
        }
    }

    const AVStream* input_ = nullptr;
    ffmpeg::Codec decoder_, encoder_;
    SwrContext* swr_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVStream* stream_ = nullptr;
    ffmpeg::Frame frame_{av_frame_alloc()};
    ffmpeg::Packet packet_{av_packet_alloc()};
    // The pts of the next frame for the encoder, in samples.
    std::int64_t next_ = 0;
    bool started_ = false;
};

} // namespace

std::string_view exportPresetName(ExportPreset preset) {
    switch (preset) {
    case ExportPreset::passthrough:
        return "ExportPresetPassthrough";
    case ExportPreset::highestQuality:
        return "ExportPresetHighestQuality";
    }
    // Reached only by a value outside the enumerators; without a default case the compiler can
    // warn when a preset is added and not handled.
    return "";
}

struct MovieExportSession::State {
    std::filesystem::path movie;
    // Opened by create and read by run; an export moves its read position forward.
    ffmpeg::Input input;
};

// Defined here, where State is complete, because destroying state_ needs the full type.
MovieExportSession::~MovieExportSession() = default;

// Returns null when the file cannot be opened or the preset cannot work on it, so a caller learns
// this before starting an export.
std::shared_ptr<MovieExportSession> MovieExportSession::create(const std::filesystem::path& movie,
                                                               ExportPreset preset) {
    auto input = ffmpeg::openInput(movie.c_str());
    if (!input) {
        return nullptr;
    }
    if (preset == ExportPreset::passthrough) {
        bool any = false;
        // One storable track is enough here. passThrough may still fail later, when another audio
        // or video track has a codec the container cannot hold.
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* st = input->streams[i];
            any |= !ffmpeg::isAttachedPicture(st) && storableInMovie(st->codecpar);
        }
        if (!any) {
            return nullptr;
        }
    } else {
        // transcode and render use the video stream's index without testing it, so they depend on
        // this check.
        int v = ffmpeg::firstVideoStream(input.get());
        if (v < 0 || !avcodec_find_decoder(input->streams[v]->codecpar->codec_id) ||
            !avcodec_find_encoder_by_name("libx264")) {
            return nullptr;
        }
    }
    std::shared_ptr<MovieExportSession> session(new MovieExportSession());
    session->state_ = std::make_unique<State>();
    session->state_->movie = movie;
    session->state_->input = std::move(input);
    session->preset_ = preset;
    return session;
}

// The worker thread reads the composition, so it has to be set before exportAsynchronously.
void MovieExportSession::setVideoComposition(VideoComposition composition) {
    composition_ = composition;
}

// Returns at once; both the export and completion run on a pool thread.
void MovieExportSession::exportAsynchronously(const std::filesystem::path& output,
                                              Completion completion) {
    status_ = Status::waiting;
    // The captured pointer keeps the session and its demuxer alive until completion has returned,
    // even if the caller lets go of them.
    auto self = shared_from_this();
    WorkerPool::async([self, output, completion = std::move(completion)] {
        self->status_ = Status::exporting;
        std::error_code ec;
        // Clears away an older file at output. The error code is ignored, since usually there is
        // no such file.
        std::filesystem::remove(output, ec);
        auto error = self->run(output);
        // Set before completion is called, so that a status read inside it is already the final
        // one.
        self->status_ = error ? Status::failed : Status::completed;
        completion(self->status_.load(), error);
    });
}

namespace {

// Copies packets as they are. A track the container cannot hold is left out, except that audio or
// video of that kind fails the export, because the movie would lose content unnoticed.
std::optional<std::string> passThrough(AVFormatContext* in, const std::filesystem::path& output) {
    Muxer mux;
    if (auto e = mux.open(output)) {
        return e;
    }
    AVFormatContext* oc = mux.context();
    // Output index for each input stream, -1 for those left out. Video, unstorable data and audio
    // in that order give 0, -1, 1.
    std::vector<int> map(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* is = in->streams[i];
        const AVCodecParameters* p = is->codecpar;
        if (ffmpeg::isAttachedPicture(is)) {
            continue;
        }
        bool media = p->codec_type == AVMEDIA_TYPE_VIDEO || p->codec_type == AVMEDIA_TYPE_AUDIO;
        if (!storableInMovie(p)) {
            if (media) {
                return std::string("编码 ") + avcodec_get_name(p->codec_id) +
                       " 不能直接放入 QuickTime 影片";
            }
            continue; // tracks the container cannot hold, such as timed metadata
        }
        AVStream* os = avformat_new_stream(oc, nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, p) < 0) {
            return std::string("内存不足");
        }
        // Codec tags differ between containers; 0 lets the QuickTime muxer choose its own.
        os->codecpar->codec_tag = 0;
        os->time_base = is->time_base;
        os->disposition = is->disposition;
        av_dict_copy(&os->metadata, is->metadata, 0);
        copyStreamSideData(is, os);
        map[i] = os->index;
    }
    AVDictionary* options = nullptr;
    copyMovieTags(in, oc, &options);
    auto started = mux.start(&options);
    av_dict_free(&options);
    if (started) {
        return started;
    }
    ffmpeg::Packet pkt(av_packet_alloc());
    for (;;) {
        int rc = av_read_frame(in, pkt.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            return describe("读取影片失败：", rc);
        }
        int to = map[std::size_t(pkt->stream_index)];
        if (to < 0) {
            // A skipped packet has to be released here, while a written one is released by the
            // muxer.
            av_packet_unref(pkt.get());
            continue;
        }
        // Looks up the input stream by pkt->stream_index, so it must run before that index is
        // replaced.
        av_packet_rescale_ts(pkt.get(), in->streams[pkt->stream_index]->time_base,
                             oc->streams[to]->time_base);
        pkt->stream_index = to;
        // The byte position referred to the input file; -1 marks it as unknown.
        pkt->pos = -1;
        if (auto e = mux.write(pkt.get())) {
            return e;
        }
    }
    return mux.finish();
}

// Decodes the video stream's packets and hands every frame (in presentation order) to onFrame.
template <class OnFrame>
std::optional<std::string> decodeVideo(AVCodecContext* decoder, AVPacket* pkt, AVFrame* frame,
                                       OnFrame&& onFrame) {
    // A null pkt drains the decoder. Invalid data is tolerated so that one damaged packet does not
    // end the export, and EOF so that draining an already drained decoder is no error.
    int rc = avcodec_send_packet(decoder, pkt);
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR_EOF) {
        return describe("解码失败：", rc);
    }
    for (;;) {
        rc = avcodec_receive_frame(decoder, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return std::nullopt;
        }
        if (rc < 0) {
            return describe("解码失败：", rc);
        }
        auto e = onFrame(frame);
        // The picture is released as soon as the callback returns, so an onFrame that wants to
        // keep it must take its own reference.
        av_frame_unref(frame);
        if (e) {
            return e;
        }
    }
}

// Used by transcode as the encoder's rate hint and key frame spacing; the frame times themselves
// come from the source. An unknown rate becomes 30.
AVRational guessFrameRate(AVFormatContext* in, AVStream* st) {
    AVRational r = av_guess_frame_rate(in, st, nullptr);
    return r.num > 0 && r.den > 0 ? r : AVRational{30, 1};
}

// Re-encodes the first video track as H.264 with its own times; audio becomes AAC (or is copied
// when it already is AAC); other tracks are dropped.
std::optional<std::string> transcode(AVFormatContext* in, const std::filesystem::path& output) {
    int v = ffmpeg::firstVideoStream(in);
    AVStream* vs = in->streams[v];
    auto decoder = openDecoder(vs);
    if (!decoder) {
        return std::string("无法解码视频");
    }
    Muxer mux;
    if (auto e = mux.open(output)) {
        return e;
    }
    // An odd side grows by one line, and onFrame then scales each picture to this size.
    int width = roundUpEven(vs->codecpar->width), height = roundUpEven(vs->codecpar->height);
    VideoEncoder encoder;
    if (auto e =
            encoder.open(mux, width, height, vs->time_base, guessFrameRate(in, vs), vs->codecpar)) {
        return e;
    }
    // The pictures are encoded in their coded orientation, so a display rotation has to travel
    // along as side data. This needs the encoder's stream to exist and must precede mux.start.
    copyStreamSideData(vs, encoder.stream());
    av_dict_copy(&encoder.stream()->metadata, vs->metadata, 0);

    std::vector<std::unique_ptr<AudioTranscoder>> audio;
    // Output index of each AAC track that is copied, -1 for other streams. Audio in other codecs
    // gets an AudioTranscoder instead.
    std::vector<int> copied(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* st = in->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        if (st->codecpar->codec_id == AV_CODEC_ID_AAC) {
            AVStream* os = avformat_new_stream(mux.context(), nullptr);
            if (!os || avcodec_parameters_copy(os->codecpar, st->codecpar) < 0) {
                return std::string("内存不足");
            }
            os->codecpar->codec_tag = 0;
            os->time_base = st->time_base;
            av_dict_copy(&os->metadata, st->metadata, 0);
            copied[i] = os->index;
            continue;
        }
        auto t = std::make_unique<AudioTranscoder>();
        if (auto e = t->open(st, mux)) {
            return e;
        }
        audio.push_back(std::move(t));
    }
    // All streams are switched off and the used ones switched on again below, so that the demuxer
    // can skip packets nobody needs.
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        in->streams[i]->discard = AVDISCARD_ALL;
    }
    vs->discard = AVDISCARD_DEFAULT;
    for (auto& a : audio) {
        in->streams[a->inputIndex()]->discard = AVDISCARD_DEFAULT;
    }
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (copied[i] >= 0) {
            in->streams[i]->discard = AVDISCARD_DEFAULT;
        }
    }
    AVDictionary* options = nullptr;
    copyMovieTags(in, mux.context(), &options);
    auto started = mux.start(&options);
    av_dict_free(&options);
    if (started) {
        return started;
    }

    SwsContext* sws = nullptr;
    // Reused for each picture that is not already YUV 4:2:0 at the output size.
    ffmpeg::Frame converted(av_frame_alloc());
    converted->format = AV_PIX_FMT_YUV420P;
    converted->width = width;
    converted->height = height;
    if (av_frame_get_buffer(converted.get(), 0) < 0) {
        return std::string("内存不足");
    }
    std::int64_t lastPts = AV_NOPTS_VALUE;
    auto onFrame = [&](AVFrame* f) -> std::optional<std::string> {
        std::int64_t pts = f->best_effort_timestamp;
        // With times 0, 40, 40, 80 the second 40 is dropped, so the encoder gets strictly rising
        // pts.
        if (pts == AV_NOPTS_VALUE || (lastPts != AV_NOPTS_VALUE && pts <= lastPts)) {
            return std::nullopt; // a frame without a later time cannot be placed
        }
        lastPts = pts;
        AVFrame* send = f;
        if (f->format != AV_PIX_FMT_YUV420P || f->width != width || f->height != height) {
            sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), width,
                                       height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                       nullptr);
            // Checked for each picture, as the encoder may still be holding the previous one in
            // the same buffers.
            if (!sws || av_frame_make_writable(converted.get()) < 0) {
                return std::string("无法转换画面格式");
            }
            sws_scale(sws, f->data, f->linesize, 0, f->height, converted->data,
                      converted->linesize);
            send = converted.get();
        }
        // Counted in the video stream's units, which are the encoder's time base too, so neither
        // pts nor duration needs converting.
        std::int64_t duration = f->pkt_duration;
        send->pts = pts;
        // Clears the picture type of the source, which libx264 would otherwise take as a request
        // and force on the new frame.
        send->pict_type = AV_PICTURE_TYPE_NONE;
        return encoder.encode(send, duration, mux);
    };

    ffmpeg::Packet pkt(av_packet_alloc());
    ffmpeg::Frame frame(av_frame_alloc());
    std::optional<std::string> error;
    for (;;) {
        int rc = av_read_frame(in, pkt.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            error = describe("读取影片失败：", rc);
            break;
        }
        if (pkt->stream_index == v) {
            error = decodeVideo(decoder.get(), pkt.get(), frame.get(), onFrame);
        } else if (copied[std::size_t(pkt->stream_index)] >= 0) {
            int to = copied[std::size_t(pkt->stream_index)];
            av_packet_rescale_ts(pkt.get(), in->streams[pkt->stream_index]->time_base,
                                 mux.context()->streams[to]->time_base);
            pkt->stream_index = to;
            pkt->pos = -1;
            error = mux.write(pkt.get());
        } else {
            for (auto& a : audio) {
                if (a->inputIndex() == pkt->stream_index) {
                    error = a->feed(pkt.get(), mux);
                }
            }
        }
        // Harmless for a packet the muxer has already emptied, and needed for those that were only
        // decoded.
        av_packet_unref(pkt.get());
        if (error) {
            break;
        }
    }
    // The decoder gives up its last pictures first, since the encoder accepts no frames once it
    // has been flushed. The audio tracks follow, and the trailer comes after the last packet.
    if (!error) {
        error = decodeVideo(decoder.get(), nullptr, frame.get(), onFrame);
    }
    if (!error) {
        error = encoder.encode(nullptr, 0, mux);
    }
    for (auto& a : audio) {
        if (!error) {
            error = a->feed(nullptr, mux);
        }
    }
    // Errors in the loop break out instead of returning, so that the scaler is freed on those
    // paths too.
    sws_freeContext(sws);
    if (error) {
        return error;
    }
    return mux.finish();
}

// Renders the first video track through the composition: frame n of the output shows the source
// picture on screen at n / frameRate.
std::optional<std::string> render(AVFormatContext* in, const VideoComposition& c,
                                  const std::filesystem::path& output) {
    int v = ffmpeg::firstVideoStream(in);
    AVStream* vs = in->streams[v];
    auto decoder = openDecoder(vs);
    if (!decoder) {
        return std::string("无法解码视频");
    }
    if (c.renderWidth <= 0 || c.renderHeight <= 0 || c.frameRate <= 0) {
        return std::string("渲染尺寸无效");
    }
    // The output has a picture track only, so packets of the other streams are not wanted.
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        in->streams[i]->discard = int(i) == v ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    // H.264 in 4:2:0 codes even sizes only: an odd side gets one more line, stretched by less than
    // a pixel.
    const int width = roundUpEven(c.renderWidth), height = roundUpEven(c.renderHeight);
    const AVCodecParameters* p = vs->codecpar;
    // Non-square pixels are widened to square ones: 1440 coded columns at 4/3 become 1920. An
    // unknown ratio counts as 1.
    double sar = (p->sample_aspect_ratio.num > 0 && p->sample_aspect_ratio.den > 0)
                     ? av_q2d(p->sample_aspect_ratio)
                     : 1.0;
    // Coded pixels -> natural frame -> render frame -> the even output frame.
    AffineTransform toOutput = AffineTransform::scale(sar, 1)
                                   .then(c.transform)
                                   .then(AffineTransform::scale(double(width) / c.renderWidth,
                                                                double(height) / c.renderHeight));
    FrameRenderer renderer;
    if (auto e = renderer.configure(p->width, p->height, toOutput, width, height)) {
        return e;
    }
    Muxer mux;
    if (auto e = mux.open(output)) {
        return e;
    }
    // The render frame has square pixels whatever the source's were.
    AVCodecParameters* colors = avcodec_parameters_alloc();
    // Works on a copy, so that the input's own parameters keep their ratio. encoder.open only
    // reads from it and keeps no pointer, so it can be freed right afterwards.
    avcodec_parameters_copy(colors, p);
    colors->sample_aspect_ratio = {1, 1};
    VideoEncoder encoder;
    // One encoder tick is one output frame, so pts is simply the frame number and each duration is
    // 1.
    auto opened = encoder.open(mux, width, height, {1, c.frameRate}, {c.frameRate, 1}, colors);
    avcodec_parameters_free(&colors);
    if (auto e = opened) {
        return e;
    }
    AVDictionary* options = nullptr;
    auto started = mux.start(&options);
    av_dict_free(&options);
    if (started) {
        return started;
    }

    // Output frames: every n with n / frameRate before the end of the range.
    const MediaTime length = c.duration.timeScale > 0 && c.duration.value > 0
                                 ? c.duration
                                 : MediaTime{ffmpeg::durationMicroseconds(in), AV_TIME_BASE};
    // Rounded up so that a frame starting just before the end is kept: 1010/1000 of a second at 30
    // per second is 30.3, which gives 31 frames, 0 to 30. When the composition has no positive
    // duration, the length of the whole file counts.
    const std::int64_t frames =
        av_rescale_rnd(length.value, c.frameRate, length.timeScale, AV_ROUND_UP);
    std::int64_t next = 0;
    // The latest decoded picture. It is written only when the next one arrives, because until then
    // it is not known how long it stays on screen.
    ffmpeg::Frame held(av_frame_alloc());
    bool holding = false;
    AVFrame* rendered = nullptr;
    bool renderedCurrent = false;

    // Writes the output frames from next up to, but not including, limit, and no further than
    // frames. They show the held picture, or fallback while nothing is held, so a movie whose
    // first picture comes late opens with that picture. With neither, nothing is written.
    auto emitUpTo = [&](std::int64_t limit, const AVFrame* fallback) -> std::optional<std::string> {
        while (next < frames && next < limit) {
            const AVFrame* src = holding ? held.get() : fallback;
            if (!src) {
                return std::nullopt;
            }
            // renderedCurrent means that rendered already shows the held picture. At 10 source
            // pictures and 30 output frames per second, each picture is rendered once and encoded
            // three times.
            if (!renderedCurrent || !holding) {
                if (auto e = renderer.render(src, rendered)) {
                    return e;
                }
                renderedCurrent = holding;
            }
            rendered->pts = next;
            rendered->pict_type = AV_PICTURE_TYPE_NONE;
            if (auto e = encoder.encode(rendered, 1, mux)) {
                return e;
            }
            ++next;
        }
        return std::nullopt;
    };
    auto onFrame = [&](AVFrame* f) -> std::optional<std::string> {
        std::int64_t pts = f->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) {
            return std::nullopt;
        }
        // The first output frame index at or after this picture's time.
        std::int64_t from = av_rescale_q_rnd(pts, vs->time_base, {1, c.frameRate},
                                             AVRounding(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
        // The held picture lasts until f begins. At 30 frames per second a picture at 0.05 s falls
        // on 1.5, rounded up to 2: frames 0 and 1 still show the older picture and f starts at
        // frame 2. If two pictures round to the same index, nothing is written between them and
        // the later one replaces the earlier.
        if (auto e = emitUpTo(from, f)) {
            return e;
        }
        av_frame_unref(held.get());
        av_frame_ref(held.get(), f);
        holding = true;
        renderedCurrent = false;
        return std::nullopt;
    };

    ffmpeg::Packet pkt(av_packet_alloc());
    ffmpeg::Frame frame(av_frame_alloc());
    std::optional<std::string> error;
    for (;;) {
        int rc = av_read_frame(in, pkt.get());
        if (rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            error = describe("读取影片失败：", rc);
            break;
        }
        if (pkt->stream_index == v) {
            error = decodeVideo(decoder.get(), pkt.get(), frame.get(), onFrame);
        }
        av_packet_unref(pkt.get());
        // Once the last output frame is written, the rest of the file need not be read.
        if (error || next >= frames) {
            break;
        }
    }
    if (!error) {
        // Pictures still in the decoder may belong to the range. After an early stop they change
        // nothing, as emitUpTo does not go past frames.
        error = decodeVideo(decoder.get(), nullptr, frame.get(), onFrame);
    }
    if (!error) {
        // No later picture ends the last one, so it is repeated up to the end of the range. If
        // nothing was decoded, next stays 0 and the check below reports it.
        error = emitUpTo(frames, nullptr);
    }
    if (!error && next == 0) {
        error = std::string("影片里没有画面");
    }
    if (!error) {
        error = encoder.encode(nullptr, 0, mux);
    }
    if (error) {
        return error;
    }
    return mux.finish();
}

} // namespace

// Passthrough is tested first and ignores a composition, since packets that are not decoded cannot
// be redrawn. Otherwise the composition decides between render, which writes the picture only, and
// transcode, which keeps the audio.
std::optional<std::string> MovieExportSession::run(const std::filesystem::path& output) {
    AVFormatContext* in = state_->input.get();
    if (preset_ == ExportPreset::passthrough) {
        return passThrough(in, output);
    }
    if (composition_) {
        return render(in, *composition_, output);
    }
    return transcode(in, output);
}

} // namespace lumo
