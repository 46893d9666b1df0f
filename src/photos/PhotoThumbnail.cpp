#include "PhotoThumbnail.h"

#include "media/image/ImageDecoder.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"

#include <algorithm>
#include <memory>

namespace lumo::PhotoThumbnail {
namespace {

using Pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

// The file as a pixbuf whose longer side is at most limit; none when it does not decode.
Pixbuf load(const std::filesystem::path& file, int limit) {
    Pixbuf none(nullptr, g_object_unref);
    auto bytes = Files::read(file);
    if (!bytes) {
        return none;
    }
    auto image = ImageDecoder::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        {.maxDimensionHint = limit, .keepAlpha = true, .upright = true});
    std::string().swap(*bytes);
    if (!image || image->width <= 0 || image->height <= 0 ||
        (image->channels != 3 && image->channels != 4)) {
        return none;
    }
    auto* pixels = new DecodedImage(std::move(*image));
    Pixbuf decoded(gdk_pixbuf_new_from_data(
                       pixels->pixels.data(), GDK_COLORSPACE_RGB, pixels->channels == 4, 8,
                       pixels->width, pixels->height, pixels->width * pixels->channels,
                       [](guchar*, gpointer data) { delete static_cast<DecodedImage*>(data); },
                       pixels),
                   g_object_unref);
    const int longer = std::max(pixels->width, pixels->height);
    if (longer <= limit) {
        return decoded;
    }
    const double k = double(limit) / longer;
    const int w = std::max(1, int(pixels->width * k + 0.5));
    const int h = std::max(1, int(pixels->height * k + 0.5));
    return Pixbuf(gdk_pixbuf_scale_simple(decoded.get(), w, h, GDK_INTERP_BILINEAR),
                  g_object_unref);
}

} // namespace

GtkWidget* make(const std::filesystem::path& file, int side) {
    MainQueue::requireMainThread();
    GtkWidget* picture = gtk_picture_new();
    gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
    gtk_widget_set_size_request(picture, side, side);
    // The picture may be gone (its window closed) by the time its pixels are ready.
    auto target = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(target.get(), picture);
    // Twice the cell's side, for displays that scale the window.
    const int limit = side * 2;
    WorkerPool::async([file, limit, target] {
        Pixbuf thumbnail = load(file, limit);
        if (!thumbnail) {
            return;
        }
        MainQueue::async(
            [target, pixbuf = std::shared_ptr<GdkPixbuf>(thumbnail.release(), g_object_unref)] {
                auto* shown = static_cast<GtkWidget*>(g_weak_ref_get(target.get()));
                if (!shown) {
                    return;
                }
                GdkTexture* texture = gdk_texture_new_for_pixbuf(pixbuf.get());
                gtk_picture_set_paintable(GTK_PICTURE(shown), GDK_PAINTABLE(texture));
                g_object_unref(texture);
                g_object_unref(shown);
            });
    });
    return picture;
}

} // namespace lumo::PhotoThumbnail
