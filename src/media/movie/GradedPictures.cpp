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
// again to write it; the whole picture making of a 3 s Live Photo takes 0.6 s). The pictures are
// written in their layout straight from the interpolation: for YUV the table holds the outputs
// as limited-range BT.601 (a linear map of RGB, so interpolating either gives the same), each
// chroma sample the mean of its 2 x 2 pixels, as the page makes its planes.
class Tetrahedral {
public:
    Tetrahedral(const ColourTable& table, Layout layout) : size_(table.size), layout_(layout) {
        // Outputs in 256ths of an 8-bit level, fractions in 256ths of a cell: integers, and a
        // table half the size of one of floats, which matters for the cache.
        values_.resize(table.entries.size());
        for (std::size_t i = 0; i + 2 < values_.size(); i += 3) {
            double c[3];
            for (int k = 0; k < 3; ++k) {
                c[k] = table.entries[i + std::size_t(k)] * (255.0 / 65535.0);
            }
            if (layout == Layout::yuv420) {
                const double r = c[0], g = c[1], b = c[2];
                c[0] = 16 + (0.299 * r + 0.587 * g + 0.114 * b) * 219.0 / 255.0;
                c[1] = 128 + (-0.168736 * r - 0.331264 * g + 0.5 * b) * 224.0 / 255.0;
                c[2] = 128 + (0.5 * r - 0.418688 * g - 0.081312 * b) * 224.0 / 255.0;
            }
            for (int k = 0; k < 3; ++k) {
                values_[i + std::size_t(k)] = std::uint16_t(std::lround(c[k] * 256));
            }
        }
        const float scale = float(size_ - 1) / 255.0f;
        const int step[3] = {3, 3 * size_, 3 * size_ * size_}; // red, green, blue
        for (int v = 0; v < 256; ++v) {
            const float x = float(v) * scale;
            const int cell = std::min(int(x), size_ - 2);
            fraction_[v] = int(std::lround((x - float(cell)) * 256));
            for (int c = 0; c < 3; ++c) {
                base_[c][v] = cell * step[c];
            }
        }
        far_ = step[0] + step[1] + step[2];
        // By (r > g, g > b, r > b) as bits 2, 1, 0: the corner one step along the largest
        // fraction, and the one along the two largest. Orders 1 and 6 cannot happen; at a tie
        // either side's tetrahedron gives the same colour.
        const int r = step[0], g = step[1], b = step[2];
        const int firsts[8] = {b, b, g, g, b, r, r, r};
        const int seconds[8] = {b + g, b + g, g + b, g + r, b + r, r + b, r + g, r + g};
        for (int k = 0; k < 8; ++k) {
            first_[k] = firsts[k];
            second_[k] = seconds[k];
        }
    }

    // The picture of the packed RGB frame, its rows shared among a few threads.
    void apply(const AVFrame* frame, std::vector<std::uint8_t>& picture) const {
        const int w = frame->width, h = frame->height;
        picture.resize(pictureBytes(layout_, w, h));
        // Parts of whole chroma rows (two picture rows).
        const int pairs = (h + 1) / 2;
        const int parts = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        auto pair = [&](int k) { return int(std::int64_t(pairs) * k / parts); };
        std::vector<std::thread> helpers;
        for (int k = 1; k < parts; ++k) {
            try {
                helpers.emplace_back([this, frame, &picture, from = pair(k), to = pair(k + 1)] {
                    rows(frame, picture.data(), 2 * from, std::min(2 * to, frame->height));
                });
            } catch (const std::system_error&) {
                rows(frame, picture.data(), 2 * pair(k), std::min(2 * pair(k + 1), h));
            }
        }
        rows(frame, picture.data(), 0, std::min(2 * pair(1), h));
        for (auto& t : helpers) {
            t.join();
        }
    }

private:
    // The three outputs of one RGB colour, in 65536ths of a level. Without branches on the
    // colour, whose order changes from pixel to pixel: the tetrahedron is found from the three
    // comparisons of the fractions, its weights from them sorted.
    [[gnu::always_inline]] void colour(const std::uint8_t* p, int out[3]) const {
        const int fr = fraction_[p[0]], fg = fraction_[p[1]], fb = fraction_[p[2]];
        const std::uint16_t* c000 =
            values_.data() + base_[0][p[0]] + base_[1][p[1]] + base_[2][p[2]];
        const int order = (fr > fg) << 2 | (fg > fb) << 1 | (fr > fb);
        const int high = std::max(fr, std::max(fg, fb));
        const int low = std::min(fr, std::min(fg, fb));
        const int middle = fr + fg + fb - high - low;
        const int w0 = 256 - high, w1 = high - middle, w2 = middle - low, w3 = low;
        const std::uint16_t* c1 = c000 + first_[order];
        const std::uint16_t* c2 = c000 + second_[order];
        const std::uint16_t* c111 = c000 + far_;
        for (int k = 0; k < 3; ++k) {
            out[k] = w0 * c000[k] + w1 * c1[k] + w2 * c2[k] + w3 * c111[k];
        }
    }

    static std::uint8_t level(int v) { return std::uint8_t(std::min((v + 32768) >> 16, 255)); }

    // Picture rows [from, to); from is even.
    void rows(const AVFrame* frame, std::uint8_t* out, int from, int to) const {
        const int w = frame->width, h = frame->height;
        int c[3];
        if (layout_ == Layout::rgba) {
            for (int y = from; y < to; ++y) {
                const std::uint8_t* p = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
                std::uint8_t* q = out + std::size_t(y) * w * 4;
                for (int x = 0; x < w; ++x, p += 3, q += 4) {
                    colour(p, c);
                    q[0] = level(c[0]), q[1] = level(c[1]), q[2] = level(c[2]), q[3] = 255;
                }
            }
            return;
        }
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::uint8_t* planeU = out + std::size_t(w) * h;
        std::uint8_t* planeV = planeU + std::size_t(cw) * ch;
        std::vector<std::int64_t> u(static_cast<std::size_t>(cw)), v(static_cast<std::size_t>(cw));
        for (int y = from; y < to; y += 2) {
            std::fill(u.begin(), u.end(), 0);
            std::fill(v.begin(), v.end(), 0);
            const int count = std::min(2, h - y);
            for (int dy = 0; dy < count; ++dy) {
                const std::uint8_t* p =
                    frame->data[0] + std::ptrdiff_t(y + dy) * frame->linesize[0];
                std::uint8_t* q = out + std::size_t(y + dy) * w;
                for (int x = 0; x < w; ++x, p += 3) {
                    colour(p, c);
                    q[x] = level(c[0]);
                    u[std::size_t(x / 2)] += c[1];
                    v[std::size_t(x / 2)] += c[2];
                }
            }
            for (int x = 0; x < cw; ++x) {
                const std::int64_t n = std::int64_t(count) * std::min(2, w - 2 * x);
                planeU[std::size_t(y / 2) * cw + x] = level(int(u[std::size_t(x)] / n));
                planeV[std::size_t(y / 2) * cw + x] = level(int(v[std::size_t(x)] / n));
            }
        }
    }

    int size_;
    Layout layout_;
    std::vector<std::uint16_t> values_;
    int base_[3][256];
    int fraction_[256];
    int first_[8], second_[8], far_ = 0;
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

    // The clip's frames to RGB at the picture's size, turned, for the table.
    Graph graph;
    AVFilterContext* graphIn = nullptr;
    AVFilterContext* graphOut = nullptr;
    std::unique_ptr<Tetrahedral> grade;
    ffmpeg::Frame rgb{av_frame_alloc()};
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

    // The graph for frames like this one: scaled (before the turns, so that the turns and the
    // table work on the picture's final size) to RGB, and turned.
    Result<> buildGraph(const AVFrame* frame) {
        graph.reset(avfilter_graph_alloc());
        if (!graph) {
            return Error{"out of memory", ErrorKind::io};
        }
        graph->nb_threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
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
        // Chroma interpolated for every pixel, with the scaler's fast rounding: of the ways tried
        // the closest to the web view's frames (44.8 dB against 35 with accurate rounding), and a
        // third of the work.
        auto last = addFilter(graph.get(), "scale",
                              {{"w", std::to_string(scaledWidth)},
                               {"h", std::to_string(scaledHeight)},
                               {"flags", "bilinear+full_chroma_int"},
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
        if (int configured = avfilter_graph_config(graph.get(), nullptr); configured < 0) {
            return invalid("the picture filters do not fit together: " +
                           ffmpeg::errorText(configured));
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
        if (rgb->width != request.width || rgb->height != request.height) {
            av_frame_unref(rgb.get());
            return invalid("the picture filters gave a picture of another size");
        }
        grade->apply(rgb.get(), picture);
        av_frame_unref(rgb.get());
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
    impl->grade = std::make_unique<Tetrahedral>(impl->request.table, impl->request.layout);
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
