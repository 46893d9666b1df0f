/*
 * Finds or makes small pictures of photos and movies and keeps them as PNG files in the desktop's
 * shared thumbnail cache. load() tries the cached thumbnail first, then for the normal size a
 * large one scaled down, then a failure mark. When none of these names the file's URI and
 * modification time, it decodes the file with fromStill() or fromMovie() and writes the result, or
 * a failure mark, through store(). cached() is the check behind all three lookups, so store() must
 * write the same two text fields that it compares.
 */
#include "PhotoThumbnail.h"

#include "MediaKind.h"
#include "media/image/ImageDecoder.h"
#include "platform/Files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace lumo::PhotoThumbnail {
namespace fs = std::filesystem;

namespace {

constexpr const char* failFolder = "lumo-1";

// Takes over the caller's one reference. A shared_ptr built from a null pointer with a deleter
// still calls that deleter, so the null test is needed when a GdkPixbuf call has failed.
Pixbuf own(GdkPixbuf* p) {
    return Pixbuf(p, [](GdkPixbuf* q) {
        if (q) {
            g_object_unref(q);
        }
    });
}

// Empty when GLib can make no URI, as for a relative path.
std::string uriOf(const fs::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

std::string md5(const std::string& text) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), gssize(text.size()));
    std::string out = hex;
    g_free(hex);
    return out;
}

fs::path cacheRoot() {
    return fs::path(g_get_user_cache_dir()) / "thumbnails";
}

const char* folderOf(Size size) {
    return size == Size::normal ? "normal" : "large";
}

// A cached thumbnail is the file's when it names the file and its modification time.
Pixbuf cached(const fs::path& png, const std::string& uri, const std::string& mtime) {
    GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!p) {
        return nullptr;
    }
    // The option strings belong to p, so they are compared before it is released.
    const char* thumbUri = gdk_pixbuf_get_option(p, "tEXt::Thumb::URI");
    const char* thumbTime = gdk_pixbuf_get_option(p, "tEXt::Thumb::MTime");
    if (!thumbUri || !thumbTime || uri != thumbUri || mtime != thumbTime) {
        g_object_unref(p);
        return nullptr;
    }
    return own(p);
}

// Writes the PNG under a private temporary name beside its place and renames it there. No flush:
// a cache entry cut short does not decode, or does not name its file, and is made again.
bool store(const Pixbuf& pixbuf, const fs::path& png, const std::string& uri,
           const std::string& mtime, const std::string& size, const std::string& mime) {
    std::error_code ec;
    fs::create_directories(png.parent_path(), ec);
    ::chmod(cacheRoot().c_str(), 0700);
    ::chmod(png.parent_path().c_str(), 0700);
    gchar* bytes = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(
            pixbuf.get(), &bytes, &length, "png", nullptr, "tEXt::Thumb::URI", uri.c_str(),
            "tEXt::Thumb::MTime", mtime.c_str(), "tEXt::Thumb::Size", size.c_str(),
            "tEXt::Thumb::Mime", mime.c_str(), "tEXt::Software", "Lumo", nullptr)) {
        return false;
    }
    // The same folder keeps both names on one file system, where rename() swaps the entry in one
    // step and a reader finds either the old PNG or the new one.
    std::string tmpl = png.string() + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC); // 0600, as the cache wants
    bool ok = fd >= 0 && Files::writeAll(fd, bytes, length).ok();
    g_free(bytes);
    if (fd >= 0) {
        // close() stands first so that it runs even after a failed write.
        ok = ::close(fd) == 0 && ok;
    }
    ok = ok && ::rename(tmpl.c_str(), png.c_str()) == 0;
    if (!ok && fd >= 0) {
        ::unlink(tmpl.c_str());
    }
    return ok;
}

// Only shrinks. 4000 by 3000 at limit 256 gives k = 0.064 and so 256 by 192. The lower bound of 1
// is for thin pictures: 10000 by 10 would otherwise round to a height of 0.
Pixbuf scaledToFit(Pixbuf source, int limit) {
    int w = gdk_pixbuf_get_width(source.get());
    int h = gdk_pixbuf_get_height(source.get());
    int longer = std::max(w, h);
    if (longer <= limit) {
        return source;
    }
    double k = double(limit) / longer;
    return own(gdk_pixbuf_scale_simple(source.get(), std::max(1, int(w * k + 0.5)),
                                       std::max(1, int(h * k + 0.5)), GDK_INTERP_BILINEAR));
}

Pixbuf fromStill(const fs::path& file, int limit) {
    std::optional<DecodedImage> image;
    {
        auto bytes = Files::read(file);
        if (!bytes) {
            return nullptr;
        }
        auto decoded = ImageDecoder::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
            {.maxDimensionHint = limit, .keepAlpha = true, .upright = true});
        if (decoded) {
            image = std::move(*decoded);
        }
    }
    // The pixbuf below takes RGB or RGBA only; another channel count is treated as a failure.
    if (!image || image->width <= 0 || image->height <= 0 ||
        (image->channels != 3 && image->channels != 4)) {
        return nullptr;
    }
    // gdk_pixbuf_new_from_data() does not copy the pixels, so the image moves to the heap and
    // lives until the callback deletes it with the pixbuf. Rows are packed: 200 RGBA pixels make a
    // row of 800 bytes.
    auto* pixels = new DecodedImage(std::move(*image));
    Pixbuf decoded = own(gdk_pixbuf_new_from_data(
        pixels->pixels.data(), GDK_COLORSPACE_RGB, pixels->channels == 4, 8, pixels->width,
        pixels->height, pixels->width * pixels->channels,
        [](guchar*, gpointer data) { delete static_cast<DecodedImage*>(data); }, pixels));
    return scaledToFit(decoded, limit);
}

// The first picture of a movie's video track, turned as the track's matrix shows it.
Pixbuf fromMovie(const fs::path& file, int limit) {
    // Applies to the whole process, not just to this movie.
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    Pixbuf out;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int stream = -1;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    }
    if (stream >= 0) {
        const AVCodecParameters* par = input->streams[stream]->codecpar;
        const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
        codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        if (!codec || avcodec_parameters_to_context(codec, par) < 0 ||
            avcodec_open2(codec, decoder, nullptr) < 0) {
            // Skips both the reading loop and the draining below; the cleanup at the end still
            // runs.
            stream = -1;
        }
    }
    bool got = false;
    // Feeds packets until the decoder gives its first frame. The bound of 500 counts packets of
    // other streams too, such as audio, and limits the work on a file that yields no picture.
    for (int packets = 0; stream >= 0 && !got && packets < 500 && av_read_frame(input, packet) >= 0;
         ++packets) {
        if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) {
            got = avcodec_receive_frame(codec, frame) >= 0;
        }
        av_packet_unref(packet);
    }
    // A decoder may hold frames back until it knows that the input has ended. The null packet
    // tells it so, which can still get a picture out of a very short movie.
    if (!got && stream >= 0 && avcodec_send_packet(codec, nullptr) >= 0) {
        got = avcodec_receive_frame(codec, frame) >= 0;
    }
    if (got && frame->width > 0 && frame->height > 0) {
        // Capped at 1 so that small pictures are not enlarged. 1920 by 1080 at limit 256 becomes
        // 256 by 144.
        double k = std::min(1.0, double(limit) / std::max(frame->width, frame->height));
        int w = std::max(1, int(frame->width * k + 0.5));
        int h = std::max(1, int(frame->height * k + 0.5));
        SwsContext* sws =
            sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), w, h,
                           AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        GdkPixbuf* p = sws ? gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h) : nullptr;
        if (p) {
            uint8_t* dst[4] = {gdk_pixbuf_get_pixels(p), nullptr, nullptr, nullptr};
            int stride[4] = {gdk_pixbuf_get_rowstride(p), 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            out = own(p);
        }
        sws_freeContext(sws);
        const auto* matrix = reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(input->streams[stream], AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        if (out && matrix) {
            // av_display_rotation_get counts counterclockwise; gdk-pixbuf turns counterclockwise.
            int turn = int(std::lround(-av_display_rotation_get(matrix) / 90.0)) % 4;
            // The % operator keeps the sign: a matrix angle of 90 arrives here as -1 and becomes
            // 3, counterclockwise, while -90 arrives as 1 and stays clockwise.
            turn = (turn + 4) % 4;
            if (turn != 0) {
                out = own(gdk_pixbuf_rotate_simple(
                    out.get(),
                    GdkPixbufRotation(turn == 1   ? GDK_PIXBUF_ROTATE_CLOCKWISE
                                      : turn == 2 ? GDK_PIXBUF_ROTATE_UPSIDEDOWN
                                                  : GDK_PIXBUF_ROTATE_COUNTERCLOCKWISE)));
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&input);
    return out;
}

} // namespace

fs::path cachePath(const fs::path& file, Size size) {
    return cacheRoot() / folderOf(size) / (md5(uriOf(file)) + ".png");
}

Pixbuf load(const fs::path& file, Size size) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    const std::string uri = uriOf(file);
    // Whole seconds, read before decoding: if the file is rewritten meanwhile, the thumbnail keeps
    // the older time and a newer one no longer matches it.
    const std::string mtime = std::to_string(std::int64_t(st.st_mtime));
    const fs::path place = cachePath(file, size);
    if (auto hit = cached(place, uri, mtime)) {
        return hit;
    }
    // A larger thumbnail made by someone else serves as well, scaled down.
    if (size == Size::normal) {
        if (auto large = cached(cachePath(file, Size::large), uri, mtime)) {
            return scaledToFit(large, int(size));
        }
    }
    // The mark has the thumbnail's file name and passes the same check, so a new modification time
    // voids it.
    const fs::path failed = cacheRoot() / "fail" / failFolder / place.filename();
    if (cached(failed, uri, mtime)) {
        return nullptr;
    }
    MediaKind::Kind kind = MediaKind::ofFile(file);
    Pixbuf made;
    std::string mime;
    if (kind.type == PhotoMediaType::image) {
        made = fromStill(file, int(size));
        mime = kind.extension == "heic"
                   ? "image/heic"
                   : "image/" + (kind.extension == "jpg" ? std::string("jpeg") : kind.extension);
    } else if (kind.type == PhotoMediaType::video) {
        made = fromMovie(file, int(size));
        mime = kind.extension == "mov" ? "video/quicktime" : "video/" + kind.extension;
    }
    const std::string bytes = std::to_string(std::int64_t(st.st_size));
    if (!made) {
        // One transparent pixel: only its text fields matter, and cached() needs a PNG that
        // decodes to read them.
        Pixbuf mark = own(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1));
        gdk_pixbuf_fill(mark.get(), 0);
        store(mark, failed, uri, mtime, bytes, mime);
        return nullptr;
    }
    // The result is not needed: if storing fails, the caller still gets the picture and a later
    // call makes it again.
    store(made, place, uri, mtime, bytes, mime);
    return made;
}

} // namespace lumo::PhotoThumbnail
