// The photo picker for people: a GTK grid of the library's thumbnails.
#include "photos/PhotoPicker.h"
#include "photos/PhotoThumbnail.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "platform/ui/GtkPresenter.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace lumo {
namespace {

// One photo-picker window: the grid, the identifiers of its cells and the answer, given once.
struct PhotoPickerWindow {
    GtkWidget* window = nullptr;
    GtkWidget* grid = nullptr;
    std::vector<std::string> identifiers; // by cell index
    PhotoPicker::Finish finish;
    bool answered = false;

    void answer(std::vector<PhotoPickerResult> results) {
        if (answered) {
            return;
        }
        answered = true;
        auto done = std::move(finish);
        gtk_window_destroy(GTK_WINDOW(window));
        done(std::move(results));
    }
};

bool offered(const PhotoAsset& asset, unsigned filter) {
    if (asset.mediaType == PhotoMediaType::video) {
        return filter & PhotoPickerConfiguration::videos;
    }
    if (asset.isLivePhoto()) {
        return filter & PhotoPickerConfiguration::livePhotos;
    }
    return asset.mediaType == PhotoMediaType::image && (filter & PhotoPickerConfiguration::images);
}

GtkWidget* cellFor(const PhotoAssetEntry& offered) {
    const PhotoAsset& asset = offered.asset;
    GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    std::string name;
    std::filesystem::path still;
    for (const auto& r : offered.resources) {
        if (name.empty()) {
            name = r.originalFilename;
        }
        if (still.empty() &&
            (r.type == PhotoResourceType::photo || r.type == PhotoResourceType::fullSizePhoto)) {
            still = r.file;
            name = r.originalFilename;
        }
    }
    GtkWidget* picture = still.empty() ? gtk_image_new_from_icon_name("video-x-generic")
                                       : PhotoThumbnail::make(still, 112);
    gtk_widget_set_size_request(picture, 112, 112);
    gtk_box_append(GTK_BOX(cell), picture);
    std::string label = name;
    if (asset.isLivePhoto()) {
        label = tr("实况 · ") + label;
    } else if (asset.mediaType == PhotoMediaType::video) {
        label = tr("视频 · ") + label;
    }
    GtkWidget* text = gtk_label_new(label.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 14);
    gtk_box_append(GTK_BOX(cell), text);
    return cell;
}

class GtkPhotoPicker : public PhotoPicker {
public:
    bool present(Presenter& presenter, const PhotoPickerConfiguration& configuration,
                 Finish finish) override {
        MainQueue::requireMainThread();
        auto* gtkPresenter = dynamic_cast<GtkPresenter*>(&presenter);
        if (!gtkPresenter || presenter.isPresenting()) {
            return false;
        }
        auto* state = new PhotoPickerWindow;
        state->finish = std::move(finish);
        state->window = gtk_window_new();
        gtk_widget_set_name(state->window, "lumo-photo-picker");
        gtk_window_set_title(GTK_WINDOW(state->window), tr("照片"));
        gtk_window_set_default_size(GTK_WINDOW(state->window), 560, 640);
        g_object_set_data_full(G_OBJECT(state->window), "lumo-photo-picker", state,
                               [](gpointer p) { delete static_cast<PhotoPickerWindow*>(p); });
        // Closing the window cancels.
        g_signal_connect(state->window, "close-request",
                         G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                             static_cast<PhotoPickerWindow*>(data)->answer({});
                             return TRUE;
                         }),
                         state);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_widget_set_margin_start(box, 12);
        gtk_widget_set_margin_end(box, 12);
        gtk_widget_set_margin_top(box, 12);
        gtk_widget_set_margin_bottom(box, 12);
        state->grid = gtk_flow_box_new();
        gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(state->grid), configuration.selectionLimit == 1
                                                                       ? GTK_SELECTION_SINGLE
                                                                       : GTK_SELECTION_MULTIPLE);
        gtk_flow_box_set_activate_on_single_click(GTK_FLOW_BOX(state->grid), FALSE);
        gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(state->grid), 4);
        for (const auto& asset : configuration.assets) {
            if (!offered(asset.asset, configuration.filter)) {
                continue;
            }
            gtk_flow_box_append(GTK_FLOW_BOX(state->grid), cellFor(asset));
            state->identifiers.push_back(asset.asset.localIdentifier);
        }
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), state->grid);
        gtk_widget_set_vexpand(scroller, TRUE);
        gtk_box_append(GTK_BOX(box), scroller);
        if (state->identifiers.empty()) {
            gtk_box_append(GTK_BOX(box), gtk_label_new(tr("没有可以选择的照片")));
        }

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(buttons, GTK_ALIGN_END);
        GtkWidget* cancel = gtk_button_new_with_label(tr("取消"));
        gtk_widget_set_name(cancel, "lumo-picker-cancel");
        g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             static_cast<PhotoPickerWindow*>(data)->answer({});
                         }),
                         state);
        GtkWidget* add = gtk_button_new_with_label(tr("添加"));
        gtk_widget_set_name(add, "lumo-picker-add");
        gtk_widget_add_css_class(add, "suggested-action");
        g_signal_connect(
            add, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                auto* s = static_cast<PhotoPickerWindow*>(data);
                std::vector<PhotoPickerResult> results;
                GList* selected = gtk_flow_box_get_selected_children(GTK_FLOW_BOX(s->grid));
                std::vector<int> indexes;
                for (GList* l = selected; l; l = l->next) {
                    indexes.push_back(gtk_flow_box_child_get_index(GTK_FLOW_BOX_CHILD(l->data)));
                }
                g_list_free(selected);
                std::sort(indexes.begin(), indexes.end());
                for (int i : indexes) {
                    if (i >= 0 && i < static_cast<int>(s->identifiers.size())) {
                        results.push_back({s->identifiers[i]});
                    }
                }
                s->answer(std::move(results));
            }),
            state);
        gtk_box_append(GTK_BOX(buttons), cancel);
        gtk_box_append(GTK_BOX(buttons), add);
        gtk_box_append(GTK_BOX(box), buttons);
        gtk_window_set_child(GTK_WINDOW(state->window), box);
        return gtkPresenter->presentWindow(GTK_WINDOW(state->window));
    }
};

} // namespace

std::shared_ptr<PhotoPicker> makeGtkPhotoPicker() {
    return std::make_shared<GtkPhotoPicker>();
}

} // namespace lumo
