#include "MovieSampleReader.h"

#include "FfmpegSupport.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

namespace lumo {

struct MovieSampleReader::State {
    ffmpeg::Input input;
    ffmpeg::Packet packet{av_packet_alloc()};
    int stream = -1;
    std::int64_t scaleMultiplier = 1; // stream time base numerator folded into the time values
    std::int64_t lastDecodeTime = AV_NOPTS_VALUE;
    // Deriving decode times (see startDerivingDecodeTimes).
    bool deriving = false;
    std::deque<ffmpeg::Packet> ahead; // read but not yet handed out
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> unusedSlots;
    std::int64_t decodeDelay = 0;
    int readResult = 0; // of the last read ahead: 0, or the end or error that stopped it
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

namespace {
// Packets read ahead while decode times are derived: more than any reorder depth in practice.
constexpr std::size_t reorderWindow = 16;
} // namespace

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

// Reads ahead until the window is full or the track ends; every packet's presentation time joins
// the times not yet used as decode slots.
void MovieSampleReader::fillWindow() {
    while (state_->readResult == 0 && state_->ahead.size() < reorderWindow) {
        ffmpeg::Packet p(av_packet_alloc());
        if (!p) {
            state_->readResult = AVERROR(ENOMEM);
            return;
        }
        state_->readResult = readPacket(p.get());
        if (state_->readResult < 0) {
            return;
        }
        if (p->pts == AV_NOPTS_VALUE) {
            p->pts = p->dts;
        }
        state_->unusedSlots.push(p->pts);
        state_->ahead.push_back(std::move(p));
    }
}

// Containers that store presentation times only (Matroska) give packets without decode times.
// Frames are decoded at the pace they are shown: the n-th decode time is the n-th smallest
// presentation time, moved back by the reorder delay so that no frame is decoded after it is
// shown. Taking each packet's own presentation time instead would put a B-frame's decode time
// before its reference's.
void MovieSampleReader::startDerivingDecodeTimes(AVPacket* first) {
    auto& st = *state_;
    st.deriving = true;
    st.unusedSlots.push(first->pts);
    fillWindow();
    // The delay: how far the slots run ahead of the presentation times in the first half of the
    // window, where every earlier presentation time is known.
    auto slots = st.unusedSlots;
    std::int64_t delay = std::max<std::int64_t>(0, slots.top() - first->pts);
    slots.pop();
    for (std::size_t i = 0; i + 1 < st.ahead.size() / 2 + 1 && !slots.empty(); ++i) {
        delay = std::max(delay, slots.top() - st.ahead[i]->pts);
        slots.pop();
    }
    st.decodeDelay = delay;
}

bool MovieSampleReader::next(CompressedSample& sample) {
    if (status_ != Status::reading) {
        return false;
    }
    auto& st = *state_;
    AVPacket* pkt = st.packet.get();
    if (!st.ahead.empty()) {
        av_packet_unref(pkt);
        av_packet_move_ref(pkt, st.ahead.front().get());
        st.ahead.pop_front();
    } else if (int rc = st.deriving ? st.readResult : readPacket(pkt); rc < 0 || st.deriving) {
        status_ = (rc == AVERROR_EOF || rc == 0) ? Status::completed : Status::failed;
        return false;
    }
    if (pkt->pts == AV_NOPTS_VALUE) {
        pkt->pts = pkt->dts;
    }
    if (!st.deriving && pkt->dts == AV_NOPTS_VALUE && st.lastDecodeTime == AV_NOPTS_VALUE &&
        pkt->pts != AV_NOPTS_VALUE) {
        startDerivingDecodeTimes(pkt);
    }
    if (st.deriving) {
        fillWindow();
        pkt->dts = st.unusedSlots.top() - st.decodeDelay;
        st.unusedSlots.pop();
        if (st.lastDecodeTime != AV_NOPTS_VALUE && pkt->dts <= st.lastDecodeTime) {
            pkt->dts = st.lastDecodeTime + 1;
        }
    } else if (pkt->dts == AV_NOPTS_VALUE && st.lastDecodeTime != AV_NOPTS_VALUE) {
        pkt->dts = st.lastDecodeTime + std::max<std::int64_t>(pkt->duration, 1);
    }
    if (pkt->dts == AV_NOPTS_VALUE) {
        status_ = Status::failed;
        return false;
    }
    st.lastDecodeTime = pkt->dts;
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
