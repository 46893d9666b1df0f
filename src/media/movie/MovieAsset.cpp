/*
 * Reads a movie's container header into a description of its duration, capture details and tracks,
 * without decoding any pictures. Loading opens the file, takes the capture tags from the
 * container's metadata, then walks the streams in order; the track lookup and display size work
 * later from that stored result alone. Capture times exist both as text with a zone and as UTC
 * seconds, and the helpers here convert between the two.
 */
#include "MovieAsset.h"

#include "ExportSupport.h"
#include "FfmpegSupport.h"
#include "media/movie/MovieMetadata.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace lumo {

// Halves round away from zero: 1/2 s in a scale of 1 gives 1, and -1/2 s gives -1. A source scale
// of zero or less gives 0, matching seconds().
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
    // A turn can swap the sides or make them negative, so the absolute values are taken: 1920 x
    // 1080 under a quarter turn gives 1080 x 1920.
    RectF r = video->preferredTransform.apply(
        RectF{0, 0, video->naturalSize.width, video->naturalSize.height});
    return SizeF{std::fabs(r.width), std::fabs(r.height)};
}

namespace MovieCaptureText {

std::optional<std::int64_t> secondsOf(const std::string& date) {
    std::tm t{};
    int consumed = 0;
    // %n is not counted in the result, so 6 means that all the fields matched and consumed was
    // set.
    if (std::sscanf(date.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &consumed) != 6) {
        return std::nullopt;
    }
    std::string zone = date.substr(std::size_t(consumed));
    if (!zone.empty() && zone[0] == '.') {
        // Drops a fraction such as ".000000" to leave the zone. When only digits follow the dot
        // the search gives npos, which min cuts to the length; the zone is then empty and the date
        // is refused.
        zone.erase(0, std::min(zone.size(), zone.find_first_not_of("0123456789", 1)));
    }
    int sign = 0, hours = 0, minutes = 0;
    if (zone == "Z") {
        sign = 1;
    } else if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-') &&
               (std::sscanf(zone.c_str() + 1, "%2d:%2d", &hours, &minutes) == 2 ||
                std::sscanf(zone.c_str() + 1, "%2d%2d", &hours, &minutes) == 2)) {
        sign = zone[0] == '+' ? 1 : -1;
    } else {
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // The fields are local to the zone, so its offset is taken away: 08:07:08+0200 becomes
    // 06:07:08 UTC, while -0500 adds five hours.
    return std::int64_t(::timegm(&t)) - sign * (hours * 3600 + minutes * 60);
}

} // namespace MovieCaptureText

namespace {

std::string utcText(std::int64_t seconds, const char* format) {
    std::time_t t = std::time_t(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

} // namespace

// Fills whichever of the two is absent from the other. A date that does not parse is kept as it
// is, with the time still unset; a date made from the time is in UTC, as the seconds carry no
// zone.
MovieCapture MovieCapture::completed() const {
    MovieCapture c = *this;
    if (!c.creationTime && c.creationDate) {
        c.creationTime = MovieCaptureText::secondsOf(*c.creationDate);
    }
    if (!c.creationDate && c.creationTime) {
        c.creationDate = utcText(*c.creationTime, "%Y-%m-%dT%H:%M:%S+0000");
    }
    return c;
}

std::optional<std::string> MovieCapture::creationTimeText() const {
    if (!creationTime) {
        return std::nullopt;
    }
    return utcText(*creationTime, "%Y-%m-%dT%H:%M:%S.000000Z");
}

namespace {

// Keys compare without regard to case, as Matroska stores them in capitals.
std::optional<std::string> tag(const AVFormatContext* in, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(in->metadata, key, nullptr, 0);
    // An empty value counts as absent, which lets the location fall back to its second key.
    if (!e || !e->value || !*e->value) {
        return std::nullopt;
    }
    return std::string(e->value);
}

// FFmpeg gives the header's time as "2023-04-05T06:07:08.000000Z"; 0 means none.
std::optional<std::int64_t> utcSeconds(const std::optional<std::string>& text) {
    auto seconds = text ? MovieCaptureText::secondsOf(*text) : std::nullopt;
    return seconds && *seconds > 0 ? seconds : std::nullopt;
}

} // namespace

namespace media {

MovieCapture movieCaptureOf(const AVFormatContext* in) {
    MovieCapture c;
    c.creationTime = utcSeconds(tag(in, "creation_time"));
    c.creationDate = tag(in, std::string(MovieMetadata::creationDateKey).c_str());
    c.location = tag(in, std::string(MovieMetadata::locationKey).c_str());
    if (!c.location) {
        c.location = tag(in, "location");
    }
    return c;
}

} // namespace media

namespace MovieAsset {

std::optional<MovieAssetInfo> load(const std::filesystem::path& movie) {
    auto input = ffmpeg::openInput(movie.c_str());
    if (!input) {
        return std::nullopt;
    }
    MovieAssetInfo info;
    info.duration = {ffmpeg::durationMicroseconds(input.get()), AV_TIME_BASE};
    info.capture = media::movieCaptureOf(input.get());
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        // Skipped pictures leave gaps, so index holds the stream's number in the container, not
        // its place in tracks.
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
            // An unset aspect counts as square pixels. Otherwise the width is stretched: 1440
            // coded pixels at 4:3 give 1920.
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
