#include "MovieSampleReader.h"

#include "FfmpegSupport.h"

namespace lumo {

struct MovieSampleReader::State {
    ffmpeg::Input input;
    ffmpeg::Packet packet{av_packet_alloc()};
    int stream = -1;
    std::int64_t scaleMultiplier = 1; // stream time base numerator folded into the time values
};

MovieSampleReader::~MovieSampleReader() = default;

std::unique_ptr<MovieSampleReader>
MovieSampleReader::openFirstVideoTrack(const std::filesystem::path& movie) {
    auto state = std::make_unique<State>();
    state->input = ffmpeg::openInput(movie.c_str());
    if (!state->input || !state->packet) {
        return nullptr;
    }
    state->stream = ffmpeg::firstVideoStream(state->input.get());
    if (state->stream < 0) {
        return nullptr;
    }
    AVFormatContext* in = state->input.get();
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        // The demuxer then skips other tracks' data instead of reading it.
        in->streams[i]->discard = int(i) == state->stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    const AVStream* st = in->streams[state->stream];
    const AVCodecParameters* p = st->codecpar;
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        return nullptr;
    }

    std::unique_ptr<MovieSampleReader> reader(new MovieSampleReader());
    VideoSampleFormat& f = reader->format_;
    f.codec = avcodec_get_name(p->codec_id);
    if (p->extradata && p->extradata_size > 0) {
        f.extradata.assign(reinterpret_cast<const char*>(p->extradata), p->extradata_size);
    }
    f.width = p->width;
    f.height = p->height;
    if (AVRational aspect = ffmpeg::sampleAspect(st); aspect.num > 0) {
        f.sampleAspectNum = aspect.num;
        f.sampleAspectDen = aspect.den;
    }
    f.colorPrimaries = p->color_primaries;
    f.transferCharacteristics = p->color_trc;
    f.matrixCoefficients = p->color_space;
    f.fullRange = p->color_range == AVCOL_RANGE_JPEG;
    // A time base of n/d becomes the time scale d with every time multiplied by n, which keeps
    // times exact.
    f.timeScale = st->time_base.den;
    state->scaleMultiplier = st->time_base.num;
    f.preferredTransform = ffmpeg::preferredTransform(st);
    reader->duration_ = {ffmpeg::durationMicroseconds(in), AV_TIME_BASE};
    reader->state_ = std::move(state);
    return reader;
}

bool MovieSampleReader::next(CompressedSample& sample) {
    if (status_ != Status::reading) {
        return false;
    }
    AVPacket* pkt = state_->packet.get();
    for (;;) {
        av_packet_unref(pkt);
        int rc = av_read_frame(state_->input.get(), pkt);
        if (rc == AVERROR_EOF) {
            status_ = Status::completed;
            return false;
        }
        if (rc < 0) {
            status_ = Status::failed;
            return false;
        }
        // A sample cut short by the end of a truncated file is left out: decoders refuse it,
        // while the complete samples before it still make a movie.
        if (pkt->stream_index == state_->stream && !(pkt->flags & AV_PKT_FLAG_CORRUPT)) {
            break;
        }
    }
    std::int64_t m = state_->scaleMultiplier;
    std::int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (dts == AV_NOPTS_VALUE) {
        status_ = Status::failed;
        return false;
    }
    sample.data = pkt->data;
    sample.size = std::size_t(pkt->size);
    sample.decodeTime = dts * m;
    sample.presentationTime = pts * m;
    sample.duration = pkt->duration > 0 ? pkt->duration * m : 0;
    sample.sync = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    return true;
}

} // namespace lumo
