#include "ExportKinds.h"
#include "ExportSupport.h"
#include "Muxer.h"
#include "platform/Text.h"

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

Result<> passThrough(AVFormatContext* in, const std::filesystem::path& output) {
    Muxer mux;
    if (auto done = mux.open(output); !done) {
        return done;
    }
    AVFormatContext* oc = mux.context();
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
                return Error{std::string(tr("编码 ")) + avcodec_get_name(p->codec_id) +
                             tr(" 不能直接放入 QuickTime 影片")};
            }
            continue; // tracks the container cannot hold, such as timed metadata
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
    copyMovieTags(in, oc, &options);
    auto started = mux.start(&options);
    av_dict_free(&options);
    if (!started) {
        return started;
    }
    auto outcome = readPackets(in, [&](AVPacket* pkt) -> Result<> {
        int to = map[std::size_t(pkt->stream_index)];
        if (to < 0) {
            return {};
        }
        return mux.writeCopy(pkt, in->streams[pkt->stream_index]->time_base, to);
    });
    if (!outcome) {
        return outcome;
    }
    return mux.finish();
}

} // namespace lumo::media
