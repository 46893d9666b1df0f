#include "MovieAsset.h"

#include "FfmpegSupport.h"

#include <cmath>

namespace lumo {

std::int64_t MediaTime::in(std::int32_t scale) const {
    if (timeScale <= 0) {
        return 0;
    }
    if (scale == timeScale) {
        return value;
    }
    return av_rescale_rnd(value, scale, timeScale, AV_ROUND_NEAR_INF);
}

const MovieTrackInfo* MovieAssetInfo::firstTrack(MediaKind kind) const {
    for (auto& t : tracks) {
        if (t.kind == kind) {
            return &t;
        }
    }
    return nullptr;
}

std::optional<SizeF> MovieAssetInfo::displaySize() const {
    const MovieTrackInfo* video = firstTrack(MediaKind::video);
    if (!video) {
        return std::nullopt;
    }
    RectF r = video->preferredTransform.apply(
        RectF{0, 0, video->naturalSize.width, video->naturalSize.height});
    return SizeF{std::fabs(r.width), std::fabs(r.height)};
}

namespace MovieAsset {

std::optional<MovieAssetInfo> load(const std::filesystem::path& movie) {
    auto input = ffmpeg::openInput(movie.c_str());
    if (!input) {
        return std::nullopt;
    }
    MovieAssetInfo info;
    info.duration = {ffmpeg::durationMicroseconds(input.get()), AV_TIME_BASE};
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (ffmpeg::isAttachedPicture(st)) {
            continue;
        }
        const AVCodecParameters* p = st->codecpar;
        MovieTrackInfo t;
        t.index = int(i);
        switch (p->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            t.kind = MediaKind::video;
            break;
        case AVMEDIA_TYPE_AUDIO:
            t.kind = MediaKind::audio;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            t.kind = MediaKind::subtitle;
            break;
        case AVMEDIA_TYPE_DATA:
            t.kind = MediaKind::data;
            break;
        default:
            t.kind = MediaKind::other;
            break;
        }
        if (p->codec_id != AV_CODEC_ID_NONE) {
            t.codec = avcodec_get_name(p->codec_id);
        }
        if (p->codec_tag) {
            char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
            av_fourcc_make_string(tag, p->codec_tag);
            t.codecTag = tag;
        }
        if (t.kind == MediaKind::video) {
            AVRational aspect = ffmpeg::sampleAspect(st);
            double sar = aspect.num > 0 ? av_q2d(aspect) : 1.0;
            t.naturalSize = {p->width * sar, double(p->height)};
            t.preferredTransform = ffmpeg::preferredTransform(st);
        }
        info.tracks.push_back(std::move(t));
    }
    return info;
}

} // namespace MovieAsset
} // namespace lumo
