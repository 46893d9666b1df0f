#include "MovieSampleReader.h"

#include "DecodeTimes.h"
#include "FfmpegSupport.h"

namespace lumo {

struct MovieSampleReader::State {
    ffmpeg::Input input;
    ffmpeg::Packet packet{av_packet_alloc()};
    int stream = -1;
    std::int64_t scaleMultiplier = 1; // stream time base numerator folded into the time values
    media::DecodeTimeDeriver decodeTimes;
    int readResult = 0; // of the last read: 0, or the end or error that stopped reading
};

MovieSampleReader::~MovieSampleReader() = default;

std::unique_ptr<MovieSampleReader>
MovieSampleReader::openFirstVideoTrack(const std::filesystem::path& movie) {
    return open(movie, Track::video);
}

std::unique_ptr<MovieSampleReader>
MovieSampleReader::openFirstAudioTrack(const std::filesystem::path& movie) {
    return open(movie, Track::audio);
}

std::unique_ptr<MovieSampleReader> MovieSampleReader::open(const std::filesystem::path& movie,
                                                           Track track) {
    auto state = std::make_unique<State>();
    state->input = ffmpeg::openInput(movie.c_str());
    if (!state->input || !state->packet) {
        return nullptr;
    }
    state->stream =
        track == Track::video
            ? ffmpeg::firstVideoStream(state->input.get())
            : av_find_best_stream(state->input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (state->stream < 0) {
        return nullptr;
    }
    AVFormatContext* in = state->input.get();
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        // The demuxer then skips other tracks' data instead of reading it.
        in->streams[i]->discard = int(i) == state->stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    const AVStream* st = in->streams[state->stream];
    state->decodeTimes = media::DecodeTimeDeriver(st->codecpar);
    const AVCodecParameters* p = st->codecpar;
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        return nullptr;
    }

    std::unique_ptr<MovieSampleReader> reader(new MovieSampleReader());
    reader->duration_ = {ffmpeg::durationMicroseconds(in), AV_TIME_BASE};
    // A time base of n/d becomes the time scale d with every time multiplied by n, which keeps
    // times exact.
    state->scaleMultiplier = st->time_base.num;
    if (track == Track::audio) {
        AudioSampleFormat& a = reader->audioFormat_;
        a.codec = avcodec_get_name(p->codec_id);
        if (p->extradata && p->extradata_size > 0) {
            a.extradata.assign(reinterpret_cast<const char*>(p->extradata), p->extradata_size);
        }
        a.channels = p->ch_layout.nb_channels;
        a.sampleRate = p->sample_rate;
        a.bitRate = p->bit_rate;
        a.timeScale = st->time_base.den;
        reader->state_ = std::move(state);
        return reader;
    }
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
    f.timeScale = st->time_base.den;
    f.preferredTransform = ffmpeg::preferredTransform(st);
    reader->state_ = std::move(state);
    return reader;
}

int MovieSampleReader::readPacket(AVPacket* pkt) {
    for (;;) {
        av_packet_unref(pkt);
        int rc = av_read_frame(state_->input.get(), pkt);
        if (rc < 0) {
            return rc;
        }
        // A sample cut short by the end of a truncated file is left out: decoders refuse it,
        // while the complete samples before it still make a movie.
        if (pkt->stream_index == state_->stream && !(pkt->flags & AV_PKT_FLAG_CORRUPT)) {
            return 0;
        }
    }
}

bool MovieSampleReader::next(CompressedSample& sample) {
    if (status_ != Status::reading) {
        return false;
    }
    auto& st = *state_;
    // Read on until the deriver hands a packet out (with its decode time), or the track ends.
    for (;;) {
        if (ffmpeg::Packet out = st.decodeTimes.pop()) {
            st.packet = std::move(out);
            break;
        }
        if (st.readResult < 0) {
            status_ = st.readResult == AVERROR_EOF ? Status::completed : Status::failed;
            return false;
        }
        ffmpeg::Packet read(av_packet_alloc());
        st.readResult = read ? readPacket(read.get()) : AVERROR(ENOMEM);
        if (st.readResult < 0) {
            st.decodeTimes.finish();
        } else {
            st.decodeTimes.push(std::move(read));
        }
    }
    AVPacket* pkt = st.packet.get();
    if (pkt->dts == AV_NOPTS_VALUE) {
        status_ = Status::failed;
        return false;
    }
    std::int64_t m = st.scaleMultiplier;
    sample.data = pkt->data;
    sample.size = std::size_t(pkt->size);
    sample.decodeTime = pkt->dts * m;
    sample.presentationTime = pkt->pts * m;
    sample.duration = pkt->duration > 0 ? pkt->duration * m : 0;
    sample.sync = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    return true;
}

} // namespace lumo
