/*
 * Copies a movie's picture and audio packets into a new MP4 without re-encoding them.
 * videoAndSound clears the output path, runs remux, and deletes what a failed run left behind.
 * remux gives each kept input stream an output stream, writes the header, passes packets through a
 * table of stream indexes, then writes the trailer. Streams have to be added before the header,
 * and owning pointers release the contexts and the packet on an early return.
 */
#include "media/movie/Mp4Remux.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <vector>

namespace lumo::Mp4Remux {
namespace {

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        // avformat_free_context does not close the file, so that comes first; pb is null before
        // avio_open and after a completed remux.
        if (c->pb) {
            avio_closep(&c->pb);
        }
        avformat_free_context(c);
    }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

Result<> remux(const std::filesystem::path& movie, const std::filesystem::path& output) {
    AVFormatContext* rawIn = nullptr;
    if (avformat_open_input(&rawIn, movie.c_str(), nullptr, nullptr) < 0) {
        return Error{"the movie cannot be read"};
    }
    std::unique_ptr<AVFormatContext, InputClose> in(rawIn);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) {
        return Error{"the movie cannot be read"};
    }
    AVFormatContext* rawOut = nullptr;
    if (avformat_alloc_output_context2(&rawOut, nullptr, "mp4", output.c_str()) < 0 || !rawOut) {
        return Error{"the MP4 file cannot be made"};
    }
    std::unique_ptr<AVFormatContext, OutputFree> out(rawOut);
    // Output stream index per input stream, -1 for a dropped one: video, data, audio gives {0, -1,
    // 1}.
    std::vector<int> map(in->nb_streams, -1);
    bool video = false;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        // Cover art is also typed as video, so the disposition check keeps it from counting as the
        // video track.
        const bool picture = par->codec_type == AVMEDIA_TYPE_VIDEO &&
                             !(in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC);
        if (!picture && par->codec_type != AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        AVStream* s = avformat_new_stream(out.get(), nullptr);
        if (!s || avcodec_parameters_copy(s->codecpar, par) < 0) {
            return Error{"out of memory"};
        }
        s->codecpar->codec_tag = 0; // let the MP4 muxer choose ('hvc1', 'avc1', 'mp4a')
        s->time_base = in->streams[i]->time_base;
        av_dict_copy(&s->metadata, in->streams[i]->metadata, 0);
        s->disposition = in->streams[i]->disposition;
        // The display matrix (rotation) travels with the track.
        for (int k = 0; k < in->streams[i]->nb_side_data; ++k) {
            const AVPacketSideData& sd = in->streams[i]->side_data[k];
            auto* data = static_cast<uint8_t*>(av_memdup(sd.data, sd.size));
            // The stream owns data only once this call succeeds; on failure it still has to be
            // freed here.
            if (!data || av_stream_add_side_data(s, sd.type, data, sd.size) < 0) {
                av_free(data);
                return Error{"out of memory"};
            }
        }
        map[i] = s->index;
        video = video || picture;
    }
    if (!video) {
        return Error{"the movie has no video track"};
    }
    if (avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out.get(), nullptr) < 0) {
        return Error{"the MP4 file cannot be written"};
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) {
        return Error{"out of memory"};
    }
    int rc;
    while ((rc = av_read_frame(in.get(), packet.get())) >= 0) {
        const int to = map[packet->stream_index];
        if (to >= 0) {
            // The muxer may have changed the time base while writing the header, so the stream's
            // current one is used: 3003 in 1/90000 becomes 1001 in 1/30000. This has to precede
            // the change of stream_index, which still selects the input stream.
            av_packet_rescale_ts(packet.get(), in->streams[packet->stream_index]->time_base,
                                 out->streams[to]->time_base);
            packet->stream_index = to;
            packet->pos = -1;
            if (av_interleaved_write_frame(out.get(), packet.get()) < 0) {
                return Error{"the MP4 file cannot be written"};
            }
        }
        av_packet_unref(packet.get());
    }
    // Any negative result ends the loop, but only end of file means that the whole movie was
    // copied.
    if (rc != AVERROR_EOF) {
        return Error{"the movie cannot be read to its end"};
    }
    // Closing flushes buffered bytes, so a late write error shows up here; it also nulls pb, which
    // keeps OutputFree from closing it again.
    if (av_write_trailer(out.get()) < 0 || avio_closep(&out->pb) < 0) {
        return Error{"the MP4 file cannot be written"};
    }
    return {};
}

} // namespace

Result<> videoAndSound(const std::filesystem::path& movie, const std::filesystem::path& output) {
    std::error_code ec;
    std::filesystem::remove(output, ec);
    // remux has closed its files by the time it returns, so the removal below acts on a closed
    // file.
    Result<> done = remux(movie, output);
    if (!done) {
        std::filesystem::remove(output, ec);
    }
    return done;
}

} // namespace lumo::Mp4Remux
