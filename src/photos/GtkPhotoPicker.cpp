// The photo picker for people: a GTK grid of the library's thumbnails.
#include "photos/PhotoLibrary.h"
#include "photos/PhotoPicker.h"
#include "photos/PhotoThumbnail.h"
#include "platform/MainQueue.h"
#include "platform/Sequence.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"
#include "platform/ui/GtkPresenter.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>

namespace lumo {
namespace {

// In unscaled pixels; setupCell requests this size for both sides of the picture.
constexpr int cellSide = 120;
// Thumbnails kept in memory while the window is open: the screens around the one shown.
constexpr std::size_t keptTextures = 600;

// Tests the asset against the filter's bits. The Live Photo test comes before the image test, so a
// Live Photo needs the livePhotos bit: with only images set, it is left out even if its media type
// is image.
bool offered(const PhotoAsset& asset, unsigned filter) {
    if (asset.mediaType == PhotoMediaType::video) {
        return filter & PhotoPickerConfiguration::videos;
    }
    if (asset.isLivePhoto()) {
        return filter & PhotoPickerConfiguration::livePhotos;
    }
    return asset.mediaType == PhotoMediaType::image && (filter & PhotoPickerConfiguration::images);
}

// "0:07", "12:30", "1:02:03".
std::string durationText(std::int64_t ms) {
    // Rounds to the nearest second before splitting, so that the parts agree: 7499 ms gives 0:07,
    // 7500 ms gives 0:08, and 3599500 ms becomes 3600 s and so 1:00:00 rather than 60 minutes.
    std::int64_t s = (ms + 500) / 1000;
    char text[32];
    if (s >= 3600) {
        // For 3723 s the hours are 3723 / 3600 = 1, the minutes 62 % 60 = 2 and the seconds 3723 %
        // 60 = 3, printed as 1:02:03.
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    }
    return text;
}

// The file a cell shows: the still, else the movie.
struct Shown {
    std::filesystem::path file;
    std::string name;
};
// Returns at the first still, wherever it stands in the list. Until one turns up, the first
// resource with a file is remembered as the fallback; with no resources, both file and name stay
// empty.
Shown shownOf(const PhotoAssetEntry& entry) {
    Shown shown;
    for (const auto& r : entry.resources) {
        if (r.type == PhotoResourceType::photo || r.type == PhotoResourceType::fullSizePhoto) {
            return {r.file, r.originalFilename};
        }
        if (shown.file.empty()) {
            shown = {r.file, r.originalFilename};
        }
    }
    return shown;
}

// One picker window: what it offers (by position in the grid), its thumbnails and the answer,
// given once. Lives as long as its window; jobs on the pool hold it weakly.
struct PickerState : std::enable_shared_from_this<PickerState> {
    // The widgets, the model and the selection are not owned here. They live in the window, which
    // holds this state, so owning references back would make a cycle.
    GtkWidget* window = nullptr;
    GtkWidget* grid = nullptr;
    GtkWidget* empty = nullptr;
    GtkStringList* model = nullptr;
    GtkMultiSelection* selection = nullptr;
    // A position in this vector is the position in the grid, and the model holds the same numbers
    // as text. offer() is the one place that changes them, and it changes both together.
    std::vector<PhotoAssetEntry> assets;
    PhotoPickerConfiguration configuration;
    PhotoPicker::Finish finish;
    bool answered = false;
    // Zero means that no change observer is registered.
    int changeToken = 0;
    PhotoThumbnail::Size size = PhotoThumbnail::Size::normal;
    // The thumbnails made so far, most recently used first.
    std::list<std::pair<std::string, GdkTexture*>> textures;
    // Points into textures. List iterators survive splicing and inserting, so an entry stays valid
    // until its own node is removed.
    std::map<std::string, std::list<std::pair<std::string, GdkTexture*>>::iterator> byFile;
    // Files with a job on the pool, so that several cells showing one file start only one job.
    std::set<std::string> loading;

    ~PickerState() {
        // The list holds one reference to each texture, given up here.
        for (auto& [file, texture] : textures) {
            g_object_unref(texture);
        }
        // Without this the library would keep an observer for a picker that no longer exists.
        if (changeToken && configuration.library) {
            configuration.library->removeChangeObserver(changeToken);
        }
    }

    // Replaces the whole content of the grid and carries the picks over by identifier, since
    // positions may shift. A picked photo that is no longer offered drops out of the selection.
    void offer(std::vector<PhotoAssetEntry> all) {
        // Must come before assets is cleared, because picked() turns the selected positions into
        // identifiers through the old vector.
        std::set<std::string> picked = pickedIdentifiers();
        assets.clear();
        for (auto& entry : all) {
            if (offered(entry.asset, configuration.filter)) {
                assets.push_back(std::move(entry));
            }
        }
        // The model's strings are only positions, "0", "1" and so on, which bindCell turns back
        // into an index.
        std::vector<std::string> keys;
        keys.reserve(assets.size());
        for (std::size_t i = 0; i < assets.size(); ++i) {
            keys.push_back(std::to_string(i));
        }
        // Built after keys is complete, as the pointers refer to the strings inside it. GTK
        // expects a null pointer at the end.
        std::vector<const char*> strings;
        for (const auto& k : keys) {
            strings.push_back(k.c_str());
        }
        strings.push_back(nullptr);
        guint before = g_list_model_get_n_items(G_LIST_MODEL(model));
        // Replaces all items at once. assets must already be the new one, because the grid may
        // bind cells as soon as the model changes.
        gtk_string_list_splice(model, 0, before, strings.data());
        for (std::size_t i = 0; i < assets.size(); ++i) {
            if (picked.count(assets[i].asset.localIdentifier)) {
                // The new items arrive unselected. FALSE adds each one to the selection instead of
                // replacing what was selected before it.
                gtk_selection_model_select_item(GTK_SELECTION_MODEL(selection), guint(i), FALSE);
            }
        }
        gtk_widget_set_visible(empty, assets.empty());
    }

    std::set<std::string> pickedIdentifiers() const {
        std::set<std::string> ids;
        for (const auto& r : picked()) {
            // Relies on picked() setting the identifier in each result it builds.
            ids.insert(*r.assetIdentifier);
        }
        return ids;
    }

    // The picked assets in the grid's order.
    std::vector<PhotoPickerResult> picked() const {
        std::vector<PhotoPickerResult> results;
        // The bitset comes with a reference of its own, released below once the positions have
        // been read.
        GtkBitset* set = gtk_selection_model_get_selection(GTK_SELECTION_MODEL(selection));
        GtkBitsetIter it;
        guint i;
        for (bool more = gtk_bitset_iter_init_first(&it, set, &i); more;
             more = gtk_bitset_iter_next(&it, &i)) {
            if (i < assets.size()) {
                results.push_back({assets[i].asset.localIdentifier});
            }
        }
        gtk_bitset_unref(set);
        return results;
    }

    // Ends the picker with a result; an empty one stands for cancelling. Later calls return at
    // once, so a double click on a button cannot finish twice.
    void answer(std::vector<PhotoPickerResult> results) {
        if (answered) {
            return;
        }
        answered = true;
        auto done = std::move(finish);
        // Destroying the window can drop the last lasting pointer to this state, so a local one
        // holds it until the function returns. The callback then runs with the window already
        // gone.
        auto keep = shared_from_this();
        gtk_window_destroy(GTK_WINDOW(window));
        done(std::move(results));
    }

    // Ends the picker another way: configuration.openFiles runs in place of finish. The button for
    // it exists only when that callback is set, so it is not tested here.
    void openFiles() {
        if (answered) {
            return;
        }
        answered = true;
        // Copied so that the queued call does not depend on this state, which may be gone by then.
        auto open = configuration.openFiles;
        auto keep = shared_from_this();
        gtk_window_destroy(GTK_WINDOW(window));
        // After the window has gone, so that the presenter is free for the file chooser.
        MainQueue::async([open] { open(); });
    }

    // Looks a thumbnail up and marks it as the most recently used by moving its node to the front.
    // The pointer returned is borrowed from the list.
    GdkTexture* texture(const std::string& file) {
        auto it = byFile.find(file);
        if (it == byFile.end()) {
            return nullptr;
        }
        textures.splice(textures.begin(), textures, it->second);
        return it->second->second;
    }

    // Takes over the caller's reference. The file must not be in the list yet; loading and the
    // lookup in showThumbnail see to that.
    void keep(const std::string& file, GdkTexture* texture) {
        textures.emplace_front(file, texture);
        byFile[file] = textures.begin();
        // With 600 kept, the 601st pushes out the one at the back, the least recently used. The
        // map entry goes first because its key is read from the node about to be removed. A
        // picture still showing that texture has its own reference.
        while (textures.size() > keptTextures) {
            byFile.erase(textures.back().first);
            g_object_unref(textures.back().second);
            textures.pop_back();
        }
    }

    // Shows the thumbnail in picture, now when it was made before, else once it has been made on
    // the pool (if the cell still shows that file then).
    void showThumbnail(GtkWidget* picture, const std::string& file) {
        // Recorded before the lookup, so that a texture arriving later finds this picture and
        // release() can undo the entry. The picture must have been released from its former file
        // first, as bindCell does.
        showing[file].insert(picture);
        shownBy[picture] = file;
        if (GdkTexture* t = texture(file)) {
            gtk_picture_set_paintable(GTK_PICTURE(picture), GDK_PAINTABLE(t));
            return;
        }
        // Cells are reused, so without this the former photo would stay up until the new one is
        // ready.
        gtk_picture_set_paintable(GTK_PICTURE(picture), nullptr);
        // A job for this file is already under way; its reply serves all pictures recorded under
        // the file, this one included.
        if (!loading.insert(file).second) {
            return;
        }
        // The texture too is made on the pool: the main thread only puts it up.
        using Texture = std::shared_ptr<GdkTexture>;
        // The job gets copies of the file and the size and does not touch the state, which belongs
        // to the main thread and may go away meanwhile.
        WorkerPool::postTaskAndReply(
            [file, size = size]() -> Texture {
                auto pixbuf = PhotoThumbnail::load(file, size);
                if (!pixbuf) {
                    return nullptr;
                }
                return Texture(gdk_texture_new_for_pixbuf(pixbuf.get()), g_object_unref);
            },
            [weak = weak_from_this(), file](Texture made) {
                auto self = weak.lock();
                if (!self || self->answered) {
                    return;
                }
                // Done before the result is checked, so that a file that failed to load is tried
                // again the next time a cell binds it.
                self->loading.erase(file);
                if (!made) {
                    return;
                }
                // The shared pointer gives up its reference when the reply ends, so the list needs
                // one of its own.
                GdkTexture* t = GDK_TEXTURE(g_object_ref(made.get()));
                self->keep(file, t);
                // Only cells still showing the file are recorded here. If all have scrolled on,
                // the texture is just kept for later.
                for (GtkWidget* picture : self->showing[file]) {
                    gtk_picture_set_paintable(GTK_PICTURE(picture), GDK_PAINTABLE(t));
                }
            });
    }

    // The cell's picture no longer shows what it showed.
    void release(GtkWidget* picture) {
        auto it = shownBy.find(picture);
        if (it == shownBy.end()) {
            return;
        }
        auto users = showing.find(it->second);
        if (users != showing.end()) {
            users->second.erase(picture);
            if (users->second.empty()) {
                showing.erase(users);
            }
        }
        // Last, because the file name stored here is the key for the lookup above.
        shownBy.erase(it);
    }

    // Which pictures show which file, for the thumbnails that arrive.
    std::map<std::string, std::set<GtkWidget*>> showing;
    std::map<GtkWidget*, std::string> shownBy;
};

using StatePtr = std::shared_ptr<PickerState>;

// The data given to the signal handlers is the heap copy of the shared pointer that the window
// owns, so it is valid only while the window is.
PickerState* stateOf(gpointer data) {
    return static_cast<StatePtr*>(data)->get();
}

// Searches depth first, testing a child before its descendants. The depth matters: the thumbnail
// and the badges sit inside the overlay, not directly in the cell. Null when no widget has the
// name.
GtkWidget* namedChild(GtkWidget* cell, const char* name) {
    for (GtkWidget* c = gtk_widget_get_first_child(cell); c; c = gtk_widget_get_next_sibling(c)) {
        if (g_strcmp0(gtk_widget_get_name(c), name) == 0) {
            return c;
        }
        if (GtkWidget* inner = namedChild(c, name)) {
            return inner;
        }
    }
    return nullptr;
}

// Builds the empty widgets of a cell once; bindCell fills them each time the cell gets a photo.
// The widget names are how bindCell and unbindCell find the parts again, so they must match there.
void setupCell(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
    GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_name(cell, "lumo-photo-cell");
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* picture = gtk_picture_new();
    gtk_widget_set_name(picture, "lumo-thumbnail");
    // Lets a thumbnail larger than the cell be scaled down instead of stretching the cell to its
    // own size.
    gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
    gtk_widget_set_size_request(picture, cellSide, cellSide);
    gtk_overlay_set_child(GTK_OVERLAY(overlay), picture);
    GtkWidget* live = gtk_label_new(tr("实况"));
    gtk_widget_set_name(live, "lumo-live-badge");
    gtk_widget_add_css_class(live, "osd");
    gtk_widget_set_halign(live, GTK_ALIGN_START);
    gtk_widget_set_valign(live, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), live);
    GtkWidget* duration = gtk_label_new("");
    gtk_widget_set_name(duration, "lumo-duration");
    gtk_widget_add_css_class(duration, "osd");
    gtk_widget_set_halign(duration, GTK_ALIGN_END);
    gtk_widget_set_valign(duration, GTK_ALIGN_END);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), duration);
    gtk_box_append(GTK_BOX(cell), overlay);
    GtkWidget* name = gtk_label_new("");
    gtk_widget_set_name(name, "lumo-name");
    gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(name), 14);
    gtk_box_append(GTK_BOX(cell), name);
    gtk_list_item_set_child(item, cell);
}

// Called when a cell gives up its photo, for instance on scrolling away. Without the release, a
// texture arriving late would be put into a cell that has moved on.
void unbindCell(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
    if (GtkWidget* cell = gtk_list_item_get_child(item)) {
        stateOf(data)->release(namedChild(cell, "lumo-thumbnail"));
    }
}

// Fills a cell for the photo at its position. Everything is set anew, including what is hidden,
// because the cell may have shown another kind of asset before.
void bindCell(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
    PickerState* state = stateOf(data);
    auto* key = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
    // The string is a number written by offer(), the only source of items for this model.
    std::size_t index = std::stoul(gtk_string_object_get_string(key));
    if (index >= state->assets.size()) {
        return;
    }
    const PhotoAssetEntry& entry = state->assets[index];
    GtkWidget* cell = gtk_list_item_get_child(item);
    Shown shown = shownOf(entry);
    gtk_label_set_text(GTK_LABEL(namedChild(cell, "lumo-name")), shown.name.c_str());
    gtk_widget_set_visible(namedChild(cell, "lumo-live-badge"), entry.asset.isLivePhoto());
    GtkWidget* duration = namedChild(cell, "lumo-duration");
    bool isVideo = entry.asset.mediaType == PhotoMediaType::video;
    gtk_widget_set_visible(duration, isVideo);
    gtk_label_set_text(GTK_LABEL(duration),
                       isVideo ? durationText(entry.asset.durationMs).c_str() : "");
    GtkWidget* picture = namedChild(cell, "lumo-thumbnail");
    // showThumbnail only adds records, so the old one has to go first; otherwise the former file's
    // texture could land in this picture.
    state->release(picture);
    state->showThumbnail(picture, shown.file.string());
}

class GtkPhotoPicker : public PhotoPicker {
public:
    // Builds and shows the window, then returns; the outcome comes later through finish. A false
    // return means that no picker is open and that finish has not been called.
    bool present(Presenter& presenter, const PhotoPickerConfiguration& configuration,
                 Finish finish) override {
        MainQueue::requireMainThread();
        auto* gtkPresenter = dynamic_cast<GtkPresenter*>(&presenter);
        // Needs a GTK presenter that is not already showing something.
        if (!gtkPresenter || presenter.isPresenting()) {
            return false;
        }
        auto state = std::make_shared<PickerState>();
        state->finish = std::move(finish);
        state->configuration = configuration;
        // The grid gets its assets from the copy captured by the queued call below, so a second
        // one is not held here.
        state->configuration.assets.clear();
        state->window = gtk_window_new();
        GtkWidget* window = state->window;
        gtk_widget_set_name(window, "lumo-photo-picker");
        gtk_window_set_title(GTK_WINDOW(window), tr("照片"));
        gtk_window_set_default_size(GTK_WINDOW(window), 720, 640);
        // The window holds the state; the callbacks below get this heap copy of the pointer.
        auto* held = new StatePtr(state);
        g_object_set_data_full(G_OBJECT(window), "lumo-photo-picker", held,
                               [](gpointer p) { delete static_cast<StatePtr*>(p); });
        g_signal_connect(window, "close-request",
                         G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                             stateOf(data)->answer({});
                             // TRUE stops GTK's default handling, as answer() has already
                             // destroyed the window.
                             return TRUE;
                         }),
                         held);
        // Twice the cell's side for displays that scale the window.
        if (gtk_widget_get_scale_factor(gtkPresenter->parent() ? GTK_WIDGET(gtkPresenter->parent())
                                                               : window) > 1) {
            state->size = PhotoThumbnail::Size::large;
        }

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_widget_set_margin_start(box, 12);
        gtk_widget_set_margin_end(box, 12);
        gtk_widget_set_margin_top(box, 12);
        gtk_widget_set_margin_bottom(box, 12);

        state->model = gtk_string_list_new(nullptr);
        // The selection takes over the model, and the grid below takes over the selection and the
        // factory, so none of them is released by hand.
        state->selection = gtk_multi_selection_new(G_LIST_MODEL(state->model));
        GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
        g_signal_connect(factory, "setup", G_CALLBACK(setupCell), nullptr);
        g_signal_connect(factory, "bind", G_CALLBACK(bindCell), held);
        g_signal_connect(factory, "unbind", G_CALLBACK(unbindCell), held);
        state->grid = gtk_grid_view_new(GTK_SELECTION_MODEL(state->selection), factory);
        gtk_widget_set_name(state->grid, "lumo-photo-grid");
        gtk_grid_view_set_max_columns(GTK_GRID_VIEW(state->grid), 8);
        gtk_grid_view_set_enable_rubberband(GTK_GRID_VIEW(state->grid), TRUE);
        // Enter (or a double click) adds what is picked, or the photo it was pressed on.
        g_signal_connect(state->grid, "activate",
                         G_CALLBACK(+[](GtkGridView*, guint position, gpointer data) {
                             PickerState* s = stateOf(data);
                             auto results = s->picked();
                             // Without a selection the activated position is used. It is checked
                             // against assets before it serves as an index.
                             if (results.empty() && position < s->assets.size()) {
                                 results.push_back({s->assets[position].asset.localIdentifier});
                             }
                             s->answer(std::move(results));
                         }),
                         held);
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), state->grid);
        gtk_widget_set_vexpand(scroller, TRUE);
        gtk_box_append(GTK_BOX(box), scroller);
        state->empty = gtk_label_new(tr("没有可以选择的照片"));
        gtk_widget_set_name(state->empty, "lumo-picker-empty");
        // Shown once the grid has been filled, if it is empty.
        gtk_widget_set_visible(state->empty, FALSE);
        gtk_box_append(GTK_BOX(box), state->empty);

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        auto button = [&](const char* label, const char* name, GCallback clicked) {
            GtkWidget* b = gtk_button_new_with_label(label);
            gtk_widget_set_name(b, name);
            g_signal_connect(b, "clicked", clicked, held);
            return b;
        };
        // This button and the next appear only when the configuration can serve them, so their
        // handlers use openFiles and library without a test.
        if (configuration.openFiles) {
            gtk_box_append(GTK_BOX(buttons), button(tr("打开文件…"), "lumo-picker-open-files",
                                                    G_CALLBACK(+[](GtkButton*, gpointer data) {
                                                        stateOf(data)->openFiles();
                                                    })));
        }
        if (configuration.library) {
            gtk_box_append(GTK_BOX(buttons), button(tr("添加文件夹…"), "lumo-picker-add-folder",
                                                    G_CALLBACK(+[](GtkButton*, gpointer data) {
                                                        chooseFolder(*static_cast<StatePtr*>(data));
                                                    })));
        }
        GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        // The empty box takes up the spare width, which pushes the cancel and add buttons to the
        // far end.
        gtk_widget_set_hexpand(spacer, TRUE);
        gtk_box_append(GTK_BOX(buttons), spacer);
        gtk_box_append(GTK_BOX(buttons), button(tr("取消"), "lumo-picker-cancel",
                                                G_CALLBACK(+[](GtkButton*, gpointer data) {
                                                    stateOf(data)->answer({});
                                                })));
        GtkWidget* add =
            button(tr("添加"), "lumo-picker-add", G_CALLBACK(+[](GtkButton*, gpointer data) {
                       PickerState* s = stateOf(data);
                       s->answer(s->picked());
                   }));
        gtk_widget_add_css_class(add, "suggested-action");
        gtk_box_append(GTK_BOX(buttons), add);
        gtk_box_append(GTK_BOX(box), buttons);
        gtk_window_set_child(GTK_WINDOW(window), box);

        // Escape cancels.
        GtkEventController* keys = gtk_shortcut_controller_new();
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                             gtk_callback_action_new(
                                 +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                                     stateOf(data)->answer({});
                                     return TRUE;
                                 },
                                 held, nullptr)));
        gtk_widget_add_controller(window, keys);

        // The window goes up first; the grid fills in a later turn of the main loop, so that
        // neither holds the loop up for long.
        MainQueue::async(
            [weak = std::weak_ptr<PickerState>(state), assets = configuration.assets]() mutable {
                if (auto s = weak.lock(); s && !s->answered) {
                    s->offer(std::move(assets));
                }
            });
        // The grid follows the library: photos the index finds while the picker is open join it.
        if (configuration.library) {
            state->changeToken = configuration.library->addChangeObserver(
                [weak = std::weak_ptr<PickerState>(state)] {
                    // Checked here and once more when the assets have been read, because the
                    // picker can be answered or closed in between. The token is kept for the
                    // destructor, which removes the observer.
                    auto s = weak.lock();
                    if (!s || s->answered) {
                        return;
                    }
                    s->configuration.library->readAllAssets(
                        [weak](std::vector<PhotoAssetEntry> all) {
                            if (auto s = weak.lock(); s && !s->answered) {
                                s->offer(std::move(all));
                            }
                        });
                });
        }
        if (!gtkPresenter->presentWindow(GTK_WINDOW(window))) {
            // Destroying the window does not emit close-request, so finish is not called. The
            // queued fill then finds the state gone or, if not, no harm in a grid without a
            // window.
            gtk_window_destroy(GTK_WINDOW(window));
            return false;
        }
        // Gives the arrow keys and Enter to the grid from the start.
        gtk_widget_grab_focus(state->grid);
        return true;
    }

private:
    // A folder chooser over the picker; the folder chosen is indexed and its photos join the grid.
    static void chooseFolder(const StatePtr& state) {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            tr("添加文件夹"), GTK_WINDOW(state->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            tr("添加"), tr("取消"));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        g_object_set_data_full(
            G_OBJECT(chooser), "lumo-photo-picker", new std::weak_ptr<PickerState>(state),
            [](gpointer p) { delete static_cast<std::weak_ptr<PickerState>*>(p); });
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer) {
                             auto* weak = static_cast<std::weak_ptr<PickerState>*>(
                                 g_object_get_data(G_OBJECT(dialog), "lumo-photo-picker"));
                             auto s = weak->lock();
                             GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                             // Acts only on an accepted folder while the picker is still open; the
                             // clean-up below runs for any response.
                             if (s && !s->answered && response == GTK_RESPONSE_ACCEPT && file) {
                                 // Null for a location without a local path, which is then passed
                                 // over.
                                 if (char* path = g_file_get_path(file)) {
                                     // The change observer brings the folder's photos.
                                     s->configuration.library->addFolder(path, [](Result<>) {});
                                     g_free(path);
                                 }
                             }
                             if (file) {
                                 g_object_unref(file);
                             }
                             gtk_native_dialog_destroy(dialog);
                             // No window owns a native dialog, so the reference from its creation
                             // is dropped here. That also frees the weak pointer attached to it.
                             g_object_unref(dialog);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }
};

} // namespace

// The picker object has no state of its own; each call of present() makes a fresh PickerState.
std::shared_ptr<PhotoPicker> makeGtkPhotoPicker() {
    return std::make_shared<GtkPhotoPicker>();
}

} // namespace lumo
