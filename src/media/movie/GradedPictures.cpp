#include "GradedPictures.h"

#include "FfmpegSupport.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace lumo::GradedPictures {
namespace fs = std::filesystem;

Result<ColourTable> readTable(int size, std::span<const std::uint8_t> bytes) {
    if (size < minTableSize || size > maxTableSize) {
        return Error{"colour table size " + std::to_string(size) + " is outside 2 to 129",
                     ErrorKind::invalid};
    }
    const std::size_t values = std::size_t(size) * size * size * 3;
    if (bytes.size() != values * 2) {
        return Error{"colour table of size " + std::to_string(size) + " has " +
                         std::to_string(bytes.size()) + " bytes, not " + std::to_string(values * 2),
                     ErrorKind::invalid};
    }
    ColourTable table;
    table.size = size;
    table.entries.resize(values);
    for (std::size_t i = 0; i < values; ++i) {
        table.entries[i] = std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return table;
}

std::size_t pictureBytes(Layout layout, int width, int height) {
    const std::size_t w = std::size_t(std::max(width, 0)), h = std::size_t(std::max(height, 0));
    if (layout == Layout::rgba) {
        return w * h * 4;
    }
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

namespace {

struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using Graph = std::unique_ptr<AVFilterGraph, GraphFree>;

Error invalid(std::string text) {
    return Error{std::move(text), ErrorKind::invalid};
}

// The quarter turns clockwise of a track matrix that is one (a = d = 0 or b = c = 0 with the
// signs of a turn); 0 for any other matrix, mirrored ones included, as the page reads it.
int quarterTurns(const AVStream* st) {
    const auto* side = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!side) {
        return 0;
    }
    const std::int32_t a = side[0], b = side[1], c = side[3], d = side[4];
    if (a == 0 && d == 0 && b > 0 && c < 0) {
        return 1;
    }
    if (b == 0 && c == 0 && a < 0 && d < 0) {
        return 2;
    }
    if (a == 0 && d == 0 && b < 0 && c > 0) {
        return 3;
    }
    return 0;
}

// The matrix the clip's YUV is decoded with. A clip that does not say is taken as BT.601, which
// is what the web view's decoder assumes for it, so both ways of making a movie agree.
const char* sourceMatrix(AVColorSpace space) {
    switch (space) {
    case AVCOL_SPC_BT709:
        return "bt709";
    case AVCOL_SPC_FCC:
        return "fcc";
    case AVCOL_SPC_SMPTE240M:
        return "smpte240m";
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return "bt2020";
    default:
        return "bt601";
    }
}

bool fullRange(const AVFrame* frame) {
    switch (AVPixelFormat(frame->format)) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return frame->color_range == AVCOL_RANGE_JPEG;
    }
}

// The table over 8-bit RGB, applied with tetrahedral interpolation: each colour lies in one of
// the six tetrahedra that split its cell of the table, and is the weighted sum of that
// tetrahedron's four corners. Done here rather than by FFmpeg's lut3d filter, which takes its
// table only as a text file that it parses for every export (0.2 s for 86 nodes a side, as long
// again to write it; the whole picture making of a 3 s Live Photo takes 0.6 s).
class Tetrahedral {
public:
    explicit Tetrahedral(const ColourTable& table) : size_(table.size) {
        // Outputs in 8-bit levels, raised by half a level so that truncating rounds.
        values_.resize(table.entries.size());
        for (std::size_t i = 0; i < values_.size(); ++i) {
            values_[i] = float(table.entries[i]) * (255.0f / 65535.0f) + 0.5f;
        }
        const float scale = float(size_ - 1) / 255.0f;
        for (int v = 0; v < 256; ++v) {
            const float x = float(v) * scale;
            const int cell = std::min(int(x), size_ - 2);
            node_[v] = cell;
            fraction_[v] = x - float(cell);
        }
    }

    // Rows [from, to) of a packed RGB picture, in place.
    void apply(std::uint8_t* pixels, std::ptrdiff_t stride, int width, int from, int to) const {
        const std::size_t dr = 3, dg = 3 * std::size_t(size_), db = dg * std::size_t(size_);
        for (int y = from; y < to; ++y) {
            std::uint8_t* p = pixels + std::ptrdiff_t(y) * stride;
            for (int x = 0; x < width; ++x, p += 3) {
                const float fr = fraction_[p[0]], fg = fraction_[p[1]], fb = fraction_[p[2]];
                const float* c000 =
                    values_.data() + dr * node_[p[0]] + dg * node_[p[1]] + db * node_[p[2]];
                const float* c111 = c000 + dr + dg + db;
                // The corners between c000 and c111 along the largest fraction first.
                const float *c1, *c2;
                float w0, w1, w2, w3;
                if (fr > fg) {
                    if (fg > fb) { // r > g > b
                        c1 = c000 + dr, c2 = c000 + dr + dg;
                        w0 = 1 - fr, w1 = fr - fg, w2 = fg - fb, w3 = fb;
                    } else if (fr > fb) { // r > b >= g
                        c1 = c000 + dr, c2 = c000 + dr + db;
                        w0 = 1 - fr, w1 = fr - fb, w2 = fb - fg, w3 = fg;
                    } else { // b >= r > g
                        c1 = c000 + db, c2 = c000 + dr + db;
                        w0 = 1 - fb, w1 = fb - fr, w2 = fr - fg, w3 = fg;
                    }
                } else {
                    if (fb > fg) { // b > g >= r
                        c1 = c000 + db, c2 = c000 + dg + db;
                        w0 = 1 - fb, w1 = fb - fg, w2 = fg - fr, w3 = fr;
                    } else if (fb > fr) { // g >= b > r
                        c1 = c000 + dg, c2 = c000 + dg + db;
                        w0 = 1 - fg, w1 = fg - fb, w2 = fb - fr, w3 = fr;
                    } else { // g >= r >= b
                        c1 = c000 + dg, c2 = c000 + dr + dg;
                        w0 = 1 - fg, w1 = fg - fr, w2 = fr - fb, w3 = fb;
                    }
                }
                for (int k = 0; k < 3; ++k) {
                    const float v = w0 * c000[k] + w1 * c1[k] + w2 * c2[k] + w3 * c111[k];
                    p[k] = std::uint8_t(std::clamp(v, 0.0f, 255.0f));
                }
            }
        }
    }

    // The whole picture, its rows shared among a few threads.
    void apply(AVFrame* frame) const {
        const int rows = frame->height;
        const int parts = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        std::vector<std::thread> helpers;
        auto part = [&](int k) { return int(std::int64_t(rows) * k / parts); };
        for (int k = 1; k < parts; ++k) {
            try {
                helpers.emplace_back([this, frame, from = part(k), to = part(k + 1)] {
                    apply(frame->data[0], frame->linesize[0], frame->width, from, to);
                });
            } catch (const std::system_error&) {
                apply(frame->data[0], frame->linesize[0], frame->width, part(k), part(k + 1));
            }
        }
        apply(frame->data[0], frame->linesize[0], frame->width, 0, part(1));
        for (auto& t : helpers) {
            t.join();
        }
    }

private:
    int size_;
    std::vector<float> values_;
    int node_[256];
    float fraction_[256];
};

} // namespace

struct Source::Impl {
    Request request;
    ffmpeg::Input input;
    ffmpeg::Codec codec;
    int stream = -1;
    int turns = 0;
    AVRational timeBase{1, 1};
    ffmpeg::Packet packet{av_packet_alloc()};
    bool flushed = false; // the decoder was told the clip ended
    bool ended = false;   // and gave its last frame

    // The latest frame at or before the moment of the last picture, and the one after it.
    ffmpeg::Frame held{av_frame_alloc()};
    ffmpeg::Frame pending{av_frame_alloc()};
    bool hasHeld = false, hasPending = false;
    std::int64_t heldIndex = -1, pendingIndex = -1, decoded = 0;
    double pendingTime = 0;
    std::int64_t first = AV_NOPTS_VALUE;

    // The clip's frames to RGB at the picture's size, turned; then, after the table, RGB to the
    // layout asked for.
    Graph graph, layoutGraph;
    AVFilterContext* graphIn = nullptr;
    AVFilterContext* graphOut = nullptr;
    AVFilterContext* layoutIn = nullptr;
    AVFilterContext* layoutOut = nullptr;
    std::unique_ptr<Tetrahedral> grade;
    ffmpeg::Frame rgb{av_frame_alloc()};
    ffmpeg::Frame filtered{av_frame_alloc()};
    // The last picture made and the frame it shows, reused while the frame stays the same.
    std::vector<std::uint8_t> lastPicture;
    std::int64_t lastIndex = -1;
    std::int64_t made = 0;

    // Decodes the next frame into pending; false at the clip's end.
    Result<bool> decodeNext() {
        hasPending = false;
        while (!ended) {
            int got = avcodec_receive_frame(codec.get(), pending.get());
            if (got == 0) {
                std::int64_t ts = pending->best_effort_timestamp != AV_NOPTS_VALUE
                                      ? pending->best_effort_timestamp
                                      : pending->pts;
                if (ts == AV_NOPTS_VALUE) {
                    ts = first == AV_NOPTS_VALUE ? 0 : first + decoded; // best we can do
                }
                if (first == AV_NOPTS_VALUE) {
                    first = ts;
                }
                pendingTime = double(ts - first) * av_q2d(timeBase);
                pendingIndex = decoded++;
                hasPending = true;
                return true;
            }
            if (got == AVERROR_EOF) {
                ended = true;
                break;
            }
            if (got != AVERROR(EAGAIN)) {
                return invalid("the clip's video does not decode: " + ffmpeg::errorText(got));
            }
            if (flushed) {
                ended = true;
                break;
            }
            // Feed the next packet of the video track (or the end).
            for (;;) {
                int read = av_read_frame(input.get(), packet.get());
                if (read < 0) {
                    avcodec_send_packet(codec.get(), nullptr);
                    flushed = true;
                    break;
                }
                if (packet->stream_index != stream) {
                    av_packet_unref(packet.get());
                    continue;
                }
                int sent = avcodec_send_packet(codec.get(), packet.get());
                av_packet_unref(packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    return invalid("the clip's video does not decode: " + ffmpeg::errorText(sent));
                }
                break;
            }
        }
        return false;
    }

    // A filter of the graph with its options, linked after previous (when set).
    Result<AVFilterContext*>
    addFilter(AVFilterGraph* graph, const char* name,
              std::initializer_list<std::pair<const char*, std::string>> options,
              AVFilterContext* previous) {
        const AVFilter* filter = avfilter_get_by_name(name);
        if (!filter) {
            return invalid(std::string("no filter ") + name);
        }
        AVFilterContext* context = avfilter_graph_alloc_filter(
            graph, filter, (std::string(name) + "_" + std::to_string(graph->nb_filters)).c_str());
        if (!context) {
            return Error{"out of memory", ErrorKind::io};
        }
        for (const auto& [key, value] : options) {
            if (int set = av_opt_set(context, key, value.c_str(), AV_OPT_SEARCH_CHILDREN);
                set < 0) {
                return invalid(std::string(name) + " takes no " + key + "=" + value);
            }
        }
        if (int init = avfilter_init_str(context, nullptr); init < 0) {
            return invalid(std::string("filter ") + name + ": " + ffmpeg::errorText(init));
        }
        if (previous) {
            if (int linked = avfilter_link(previous, 0, context, 0); linked < 0) {
                return invalid(std::string("filter ") + name + ": " + ffmpeg::errorText(linked));
            }
        }
        return context;
    }

    // The graphs for frames like this one: scaled (before the turns, so that the turns and the
    // table work on the picture's final size) to RGB and turned; after the table, to the layout.
    Result<> buildGraph(const AVFrame* frame) {
        const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
        graph.reset(avfilter_graph_alloc());
        layoutGraph.reset(avfilter_graph_alloc());
        if (!graph || !layoutGraph) {
            return Error{"out of memory", ErrorKind::io};
        }
        graph->nb_threads = threads;
        layoutGraph->nb_threads = threads;
        const bool across = turns % 2 == 1;
        const int scaledWidth = across ? request.height : request.width;
        const int scaledHeight = across ? request.width : request.height;
        const char* format = av_get_pix_fmt_name(AVPixelFormat(frame->format));
        if (!format) {
            return invalid("the clip's pictures are of an unknown format");
        }
        auto in = addFilter(graph.get(), "buffer",
                            {{"width", std::to_string(frame->width)},
                             {"height", std::to_string(frame->height)},
                             {"pix_fmt", format},
                             {"time_base", "1/1"},
                             {"pixel_aspect", "1/1"}},
                            nullptr);
        if (!in) {
            return in.failure();
        }
        graphIn = *in;
        auto last = addFilter(graph.get(), "scale",
                              {{"w", std::to_string(scaledWidth)},
                               {"h", std::to_string(scaledHeight)},
                               {"flags", "bilinear+accurate_rnd+full_chroma_int"},
                               {"in_color_matrix", sourceMatrix(frame->colorspace)},
                               {"in_range", fullRange(frame) ? "pc" : "tv"},
                               {"out_range", "pc"}},
                              graphIn);
        if (last) {
            last = addFilter(graph.get(), "format", {{"pix_fmts", "rgb24"}}, *last);
        }
        if (last && turns == 1) {
            last = addFilter(graph.get(), "transpose", {{"dir", "clock"}}, *last);
        } else if (last && turns == 3) {
            last = addFilter(graph.get(), "transpose", {{"dir", "cclock"}}, *last);
        } else if (last && turns == 2) {
            last = addFilter(graph.get(), "hflip", {}, *last);
            if (last) {
                last = addFilter(graph.get(), "vflip", {}, *last);
            }
        }
        if (last) {
            last = addFilter(graph.get(), "buffersink", {}, *last);
        }
        if (!last) {
            return last.failure();
        }
        graphOut = *last;

        auto rgbIn = addFilter(layoutGraph.get(), "buffer",
                               {{"width", std::to_string(request.width)},
                                {"height", std::to_string(request.height)},
                                {"pix_fmt", "rgb24"},
                                {"time_base", "1/1"},
                                {"pixel_aspect", "1/1"}},
                               nullptr);
        if (!rgbIn) {
            return rgbIn.failure();
        }
        layoutIn = *rgbIn;
        if (request.layout == Layout::yuv420) {
            last = addFilter(layoutGraph.get(), "scale",
                             {{"flags", "bilinear+accurate_rnd"},
                              {"in_range", "pc"},
                              {"out_color_matrix", "bt601"},
                              {"out_range", "tv"}},
                             layoutIn);
            if (last) {
                last = addFilter(layoutGraph.get(), "format", {{"pix_fmts", "yuv420p"}}, *last);
            }
        } else {
            last = addFilter(layoutGraph.get(), "format", {{"pix_fmts", "rgba"}}, layoutIn);
        }
        if (last) {
            last = addFilter(layoutGraph.get(), "buffersink", {}, *last);
        }
        if (!last) {
            return last.failure();
        }
        layoutOut = *last;
        for (AVFilterGraph* g : {graph.get(), layoutGraph.get()}) {
            if (int configured = avfilter_graph_config(g, nullptr); configured < 0) {
                return invalid("the picture filters do not fit together: " +
                               ffmpeg::errorText(configured));
            }
        }
        return {};
    }

    // Makes the picture of frame.
    Result<> makePicture(AVFrame* frame, std::vector<std::uint8_t>& picture) {
        if (int added = av_buffersrc_write_frame(graphIn, frame); added < 0) {
            return invalid("the picture filters refused a frame: " + ffmpeg::errorText(added));
        }
        if (int got = av_buffersink_get_frame(graphOut, rgb.get()); got < 0) {
            return invalid("the picture filters gave no picture: " + ffmpeg::errorText(got));
        }
        const int w = request.width, h = request.height;
        if (rgb->width != w || rgb->height != h || av_frame_make_writable(rgb.get()) < 0) {
            av_frame_unref(rgb.get());
            return invalid("the picture filters gave a picture of another size");
        }
        grade->apply(rgb.get());
        int added = av_buffersrc_add_frame(layoutIn, rgb.get()); // takes the frame
        av_frame_unref(rgb.get());
        if (added < 0) {
            return invalid("the picture filters refused a frame: " + ffmpeg::errorText(added));
        }
        if (int got = av_buffersink_get_frame(layoutOut, filtered.get()); got < 0) {
            return invalid("the picture filters gave no picture: " + ffmpeg::errorText(got));
        }
        picture.resize(pictureBytes(request.layout, w, h));
        std::uint8_t* out = picture.data();
        auto copyPlane = [&](int plane, int rowBytes, int rows) {
            for (int y = 0; y < rows; ++y) {
                std::memcpy(out,
                            filtered->data[plane] + std::ptrdiff_t(y) * filtered->linesize[plane],
                            std::size_t(rowBytes));
                out += rowBytes;
            }
        };
        if (request.layout == Layout::rgba) {
            copyPlane(0, w * 4, h);
        } else {
            copyPlane(0, w, h);
            copyPlane(1, (w + 1) / 2, (h + 1) / 2);
            copyPlane(2, (w + 1) / 2, (h + 1) / 2);
        }
        av_frame_unref(filtered.get());
        return {};
    }
};

Source::Source(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Source::~Source() = default;

Result<std::unique_ptr<Source>> Source::open(Request request) {
    if (request.width < 2 || request.height < 2 || request.width > 16384 ||
        request.height > 16384) {
        return invalid("picture size out of range");
    }
    if (request.count < 1 || !std::isfinite(request.fps) || request.fps <= 0 ||
        !std::isfinite(request.start) || !std::isfinite(request.last) || request.start < 0) {
        return invalid("picture times out of range");
    }
    const auto& table = request.table;
    if (table.size < minTableSize || table.size > maxTableSize ||
        table.entries.size() != std::size_t(table.size) * table.size * table.size * 3) {
        return invalid("malformed colour table");
    }
    std::error_code missing;
    if (!fs::is_regular_file(request.clip, missing)) {
        return Error{"no clip at " + request.clip.string(), ErrorKind::notFound};
    }
    ffmpeg::quietLogs();
    auto impl = std::make_unique<Impl>();
    impl->request = std::move(request);
    // The page times a clip's frames by their samples' own times, whatever its edit list says.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    AVFormatContext* raw = nullptr;
    int opened = avformat_open_input(&raw, impl->request.clip.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return invalid("the clip does not open: " + ffmpeg::errorText(opened));
    }
    impl->input.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) {
        return invalid("the clip's tracks do not read");
    }
    impl->stream = ffmpeg::firstVideoStream(raw);
    if (impl->stream < 0) {
        return invalid("the clip has no video track");
    }
    const AVStream* st = raw->streams[impl->stream];
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (int(i) != impl->stream) {
            raw->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    impl->turns = quarterTurns(st);
    impl->timeBase = st->time_base;
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) {
        return invalid("no decoder for the clip's video");
    }
    impl->codec.reset(avcodec_alloc_context3(decoder));
    if (!impl->codec || avcodec_parameters_to_context(impl->codec.get(), st->codecpar) < 0) {
        return invalid("the clip's video parameters do not read");
    }
    impl->codec->pkt_timebase = st->time_base;
    impl->codec->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    impl->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (int ready = avcodec_open2(impl->codec.get(), decoder, nullptr); ready < 0) {
        return invalid("the clip's video decoder does not open: " + ffmpeg::errorText(ready));
    }
    impl->grade = std::make_unique<Tetrahedral>(impl->request.table);
    auto firstFrame = impl->decodeNext();
    if (!firstFrame) {
        return firstFrame.failure();
    }
    if (!*firstFrame) {
        return invalid("the clip has no frames");
    }
    if (auto built = impl->buildGraph(impl->pending.get()); !built) {
        return built.failure();
    }
    return std::unique_ptr<Source>(new Source(std::move(impl)));
}

Result<bool> Source::next(std::vector<std::uint8_t>& picture) {
    Impl& s = *impl_;
    if (s.made >= s.request.count) {
        return false;
    }
    const double target =
        std::min(s.request.start + double(s.made) / s.request.fps, s.request.last);
    // The latest frame at or before the target (a microsecond's leeway, as the page times frames
    // in microseconds).
    while (s.hasPending && s.pendingTime <= target + 1e-6) {
        std::swap(s.held, s.pending);
        s.hasHeld = true;
        s.heldIndex = s.pendingIndex;
        av_frame_unref(s.pending.get());
        auto more = s.decodeNext();
        if (!more) {
            return more.failure();
        }
    }
    // Before the first frame: the first frame.
    AVFrame* chosen = s.hasHeld ? s.held.get() : s.pending.get();
    const std::int64_t index = s.hasHeld ? s.heldIndex : s.pendingIndex;
    if (index != s.lastIndex) {
        if (chosen->width != s.graphIn->outputs[0]->w ||
            chosen->height != s.graphIn->outputs[0]->h ||
            chosen->format != s.graphIn->outputs[0]->format) {
            // The clip changed its picture size part way: a graph for the new frames.
            if (auto built = s.buildGraph(chosen); !built) {
                return built.failure();
            }
        }
        if (auto made = s.makePicture(chosen, s.lastPicture); !made) {
            return made.failure();
        }
        s.lastIndex = index;
    }
    picture = s.lastPicture;
    ++s.made;
    return true;
}

std::int64_t Source::made() const {
    return impl_->made;
}
int Source::turns() const {
    return impl_->turns;
}
int Source::displayWidth() const {
    const AVStream* st = impl_->input->streams[impl_->stream];
    return impl_->turns % 2 ? st->codecpar->height : st->codecpar->width;
}
int Source::displayHeight() const {
    const AVStream* st = impl_->input->streams[impl_->stream];
    return impl_->turns % 2 ? st->codecpar->width : st->codecpar->height;
}

} // namespace lumo::GradedPictures
