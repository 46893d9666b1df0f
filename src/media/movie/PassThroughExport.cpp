#include "AudioTranscoder.h"
#include "DecodeTimes.h"
#include "ExportKinds.h"
#include "ExportSupport.h"
#include "Muxer.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <deque>
#include <memory>
#include <vector>

namespace lumo::media {
namespace {

// HEVC whose decoder configuration is a movie-file record holding its parameter sets (VPS, SPS and
// PPS arrays), as 'hvc1' requires.
bool hevcWithParameterSets(const AVCodecParameters* p) {
    return p->codec_id == AV_CODEC_ID_HEVC && p->extradata_size > 23 && p->extradata[0] == 1 &&
           p->extradata[22] >= 3;
}

} // namespace

Result<> passThrough(AVFormatContext* in, const std::filesystem::path& output,
                     LocationPolicy location) {
    Muxer mux;
    if (auto done = mux.open(output); !done) {
        return done;
    }
    AVFormatContext* oc = mux.context();
    // Per input stream: the output stream its samples are copied to (-1: none), the sound it is
    // converted into instead, and the decode times of its samples.
    std::vector<int> map(in->nb_streams, -1);
    std::vector<std::unique_ptr<AudioTranscoder>> converted(in->nb_streams);
    std::deque<DecodeTimeDeriver> decodeTimes; // held in place: a deriver is not copied
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        decodeTimes.emplace_back(in->streams[i]->codecpar);
    }
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* is = in->streams[i];
        const AVCodecParameters* p = is->codecpar;
        if (ffmpeg::isAttachedPicture(is)) {
            continue;
        }
        if (!storableInMovie(p)) {
            if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
                return Error{std::string(tr("编码 ")) + avcodec_get_name(p->codec_id) +
                             tr(" 不能直接放入 QuickTime 影片")};
            }
            // Sound the movie cannot carry becomes AAC, the pictures still copied as they are;
            // sound that cannot even be decoded is left out. Other tracks (timed metadata) go.
            if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
                auto sound = std::make_unique<AudioTranscoder>();
                if (sound->open(is, mux)) {
                    converted[i] = std::move(sound);
                } else {
                    Log::message(
                        "Movie export: sound left out: %@ can be neither copied nor converted",
                        std::string(avcodec_get_name(p->codec_id)));
                }
            }
            continue;
        }
        AVStream* os = mux.addCopyOf(is);
        if (!os) {
            return Error{tr("内存不足")};
        }
        if (hevcWithParameterSets(p)) {
            // The movie players expect 'hvc1' (parameter sets in the sample description), which
            // the muxer does not choose by itself.
            os->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        }
        os->disposition = is->disposition;
        copyStreamSideData(is, os);
        map[i] = os->index;
    }
    AVDictionary* options = nullptr;
    copyMovieTags(in, oc, &options, location);
    auto started = mux.start(&options);
    av_dict_free(&options);
    if (!started) {
        return started;
    }
    // Copies what the stream's deriver hands out; a sample whose decode time cannot be known
    // cannot be placed in a movie.
    auto drain = [&](unsigned stream) -> Result<> {
        while (ffmpeg::Packet out = decodeTimes[stream].pop()) {
            if (out->dts == AV_NOPTS_VALUE) {
                return Error{tr("影片样本没有时间")};
            }
            if (auto written =
                    mux.writeCopy(out.get(), in->streams[stream]->time_base, map[stream]);
                !written) {
                return written;
            }
        }
        return {};
    };
    auto outcome = readPackets(in, [&](AVPacket* pkt) -> Result<> {
        const auto stream = unsigned(pkt->stream_index);
        if (converted[stream]) {
            return converted[stream]->feed(pkt, mux);
        }
        if (map[stream] < 0) {
            return {};
        }
        ffmpeg::Packet copy(av_packet_alloc());
        if (!copy) {
            return Error{tr("内存不足")};
        }
        av_packet_move_ref(copy.get(), pkt);
        decodeTimes[stream].push(std::move(copy));
        return drain(stream);
    });
    for (unsigned i = 0; outcome && i < in->nb_streams; ++i) {
        if (converted[i]) {
            outcome = converted[i]->feed(nullptr, mux);
        } else if (map[i] >= 0) {
            decodeTimes[i].finish();
            outcome = drain(i);
        }
    }
    if (!outcome) {
        return outcome;
    }
    return mux.finish();
}

} // namespace lumo::media
