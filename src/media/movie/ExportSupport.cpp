/*
 * Holds the steps that movie exports share: opening the first video stream's decoder, looping over
 * packets and frames, and carrying tags and side data into the new file. readPackets lends each
 * packet to a callback, which can pass it to decodeFrames, which in turn lends each decoded
 * picture to a second callback. An error from either callback ends the loops and goes back to the
 * caller. readPackets does not flush a decoder, so the caller does that afterwards with a null
 * packet.
 */
#include "ExportSupport.h"
#include "media/movie/MovieMetadata.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>

#include <cstring>
#include <string_view>

namespace lumo::media {

std::string describe(const char* what, int code) {
    return std::string(what) + ffmpeg::errorText(code);
}

void copyStreamSideData(const AVStream* from, AVStream* to) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& sd = from->side_data[i];
        // The new buffer belongs to the output stream, hence the copy. An entry that cannot be
        // allocated is left out without an error.
        if (uint8_t* dst = av_stream_new_side_data(to, sd.type, sd.size)) {
            std::memcpy(dst, sd.data, sd.size);
        }
    }
}

namespace {

// The casts matter for bytes above 127, as in UTF-8 text: std::tolower is undefined for negative
// values other than EOF. Comparing sizes first keeps std::equal inside b.
bool sameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// The old container's brand tags are not carried. Reverse-DNS keys need the 'mdta' key form to
// survive, in the lower case QuickTime readers look for (Matroska stores capitals).
void copyMovieTags(const AVFormatContext* in, AVFormatContext* out, AVDictionary** options,
                   LocationPolicy location) {
    const AVDictionaryEntry* e = nullptr;
    bool reverseDns = false;
    auto set = [&](std::string key, const std::string& value) {
        reverseDns |= key.find('.') != std::string::npos;
        av_dict_set(&out->metadata, key.c_str(), value.c_str(), 0);
    };
    while ((e = av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        std::string_view key = e->key;
        // Date and place are skipped here because they are set from the capture below; copied now,
        // a place under these keys would get past the location check.
        if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" ||
            key == "encoder" || sameKey(key, "creation_time") || sameKey(key, "location") ||
            sameKey(key, MovieMetadata::creationDateKey) ||
            sameKey(key, MovieMetadata::locationKey)) {
            continue; // the capture facts follow
        }
        std::string name(key);
        if (key.find('.') != std::string_view::npos) {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
        }
        set(name, e->value);
    }
    MovieCapture capture = movieCaptureOf(in).completed();
    if (auto time = capture.creationTimeText()) {
        av_dict_set(&out->metadata, "creation_time", time->c_str(), 0);
    }
    if (capture.creationDate) {
        set(std::string(MovieMetadata::creationDateKey), *capture.creationDate);
    }
    if (capture.location && location == LocationPolicy::keep) {
        set(std::string(MovieMetadata::locationKey), *capture.location);
    }
    if (reverseDns) {
        // Without this flag the mov muxer drops keys it has no atom for. It replaces any movflags
        // value already in options, which must reach the muxer before the header is written.
        av_dict_set(options, "movflags", "use_metadata_tags", 0);
    }
}

bool storableInMovie(const AVCodecParameters* p) {
    if (p->codec_id == AV_CODEC_ID_NONE) {
        return false;
    }
    // FFmpeg writes more sound codecs into .mov than QuickTime players take (Vorbis), or refuses
    // some it lists (Opus and FLAC are for MP4 only): sound is what QuickTime itself plays.
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
        switch (p->codec_id) {
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_ALAC:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
            return true;
        default:
            return false;
        }
    }
    const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
    // The query can also answer with a negative code for unknown, so only an exact 1 counts as
    // yes.
    return mov && avformat_query_codec(mov, p->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

ffmpeg::Codec openDecoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        return nullptr;
    }
    ffmpeg::Codec ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) {
        return nullptr;
    }
    ctx->pkt_timebase = st->time_base;
    // Zero lets FFmpeg choose the thread count. Threaded decoding may hold back more pictures,
    // which come out only on the final flush.
    ctx->thread_count = 0;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return ctx;
}

Result<VideoInput> openVideoInput(AVFormatContext* in) {
    VideoInput video;
    video.index = ffmpeg::firstVideoStream(in);
    video.stream = video.index >= 0 ? in->streams[video.index] : nullptr;
    video.decoder = video.stream ? openDecoder(video.stream) : nullptr;
    if (!video.decoder) {
        return Error{tr("无法解码视频")};
    }
    return video;
}

AVRational guessFrameRate(AVFormatContext* in, AVStream* st) {
    AVRational r = av_guess_frame_rate(in, st, nullptr);
    return r.num > 0 && r.den > 0 ? r : AVRational{30, 1};
}

Result<> decodeFrames(AVCodecContext* decoder, AVPacket* pkt, AVFrame* frame,
                      const FrameHandler& onFrame) {
    int rc = avcodec_send_packet(decoder, pkt);
    // A packet refused as invalid data is passed over, so one damaged sample does not stop the
    // export here. EAGAIN needs no case of its own, as the loop below empties the decoder before
    // the next packet is sent.
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR_EOF) {
        return Error{describe(tr("解码失败："), rc)};
    }
    for (;;) {
        rc = avcodec_receive_frame(decoder, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return {};
        }
        if (rc < 0) {
            return Error{describe(tr("解码失败："), rc)};
        }
        auto done = onFrame(frame);
        // Released whether or not onFrame succeeded; a handler that keeps the picture must take
        // its own reference, as CompositionRender::onFrame does.
        av_frame_unref(frame);
        if (!done) {
            return done;
        }
    }
}

Result<> readPackets(AVFormatContext* in, const PacketHandler& onPacket,
                     const std::function<bool()>& finished) {
    ffmpeg::Packet pkt(av_packet_alloc());
    // A source whose clock starts late (a transport stream, a recording cut from one) is moved to
    // start at zero, so no export holds an empty lead-in. Containers whose header does not say
    // when they start (Matroska) are probed for it.
    if (in->start_time == AV_NOPTS_VALUE) {
        // A failed probe is not an error: a start that stays unknown counts as zero.
        avformat_find_stream_info(in, nullptr);
    }
    const std::int64_t start =
        in->start_time != AV_NOPTS_VALUE && in->start_time > 0 ? in->start_time : 0;
    for (;;) {
        int rc = av_read_frame(in, pkt.get());
        if (rc == AVERROR_EOF) {
            return {};
        }
        if (rc < 0) {
            return Error{describe(tr("读取影片失败："), rc)};
        }
        // A sample cut short by the end of a truncated file is left out (decoders refuse it); the
        // complete ones are kept.
        if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(pkt.get());
            continue;
        }
        if (start > 0) {
            // One movie-wide start, converted to each stream's units, keeps the tracks in step.
            // With a start of 1,400,000 microseconds and a 1/90000 time base the shift is 126,000,
            // so a pts of 129,600 becomes 3,600.
            const std::int64_t shift =
                av_rescale_q(start, AV_TIME_BASE_Q, in->streams[pkt->stream_index]->time_base);
            if (pkt->pts != AV_NOPTS_VALUE) {
                pkt->pts -= shift;
            }
            if (pkt->dts != AV_NOPTS_VALUE) {
                pkt->dts -= shift;
            }
        }
        auto outcome = onPacket(pkt.get());
        av_packet_unref(pkt.get());
        if (!outcome) {
            return outcome;
        }
        // Not reached after a skipped packet. Stopping early returns success just as the end of
        // the file does.
        if (finished && finished()) {
            return {};
        }
    }
}

} // namespace lumo::media
