/*
 * Builds a small window of actions for one file and carries out each action. A Panel record hangs
 * on the window, every button handler gets it as its data, and it is freed with the window, so a
 * handler reads what it needs before closing the panel. The two chooser dialogs outlive the panel,
 * which is why each carries its own copy of the path under "lumo-file" and belongs to the panel's
 * parent. Saving goes through a temporary file and a rename; showing goes over D-Bus, with the
 * containing folder as the fallback.
 */
#include "SharePanel.h"

#include "platform/FileCopy.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <cstdio>
#include <string>

namespace lumo::SharePanel {
namespace fs = std::filesystem;

namespace {

// The window owns this record through its object data. The window pointer here holds no reference,
// since one would keep the two alive in a circle.
struct Panel {
    GtkWindow* window = nullptr;
    fs::path file;
};

Panel* panelOf(gpointer data) {
    return static_cast<Panel*>(data);
}

// Closing normally destroys the window and so frees the Panel: callers must not touch panel
// afterwards.
void closePanel(Panel* panel) {
    gtk_window_close(panel->window);
}

std::string uriOf(const fs::path& file) {
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(g);
    return out;
}

void openFolderOf(const fs::path& file) {
    std::string uri = uriOf(file.parent_path());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        Log::warning("无法打开文件夹：%@", error ? error->message : uri);
        g_clear_error(&error);
    }
}

void onOpenWithResponse(GtkDialog* dialog, int response, gpointer) {
    // The app chooser is deprecated in GTK 4, so its warnings are muted around this call. The
    // getter hands over a reference, which is released below.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GAppInfo* app = response == GTK_RESPONSE_OK
                        ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))
                        : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (app) {
        // The string belongs to the dialog, so the dialog is destroyed only after the launch.
        auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "lumo-file"));
        GFile* f = g_file_new_for_path(path);
        // A list of one node on the stack is enough, because the launch needs it only during the
        // call; it must not be freed with g_list_free.
        GList files = {f, nullptr, nullptr};
        GError* error = nullptr;
        if (!g_app_info_launch(app, &files, nullptr, &error)) {
            Log::warning("无法用其他应用打开：%@", error ? error->message : "");
            g_clear_error(&error);
        }
        g_object_unref(f);
        g_object_unref(app);
    }
    gtk_window_destroy(GTK_WINDOW(dialog));
}

// A native dialog is not a widget and no window tree owns it. The reference made in onSaveCopy is
// therefore dropped here, whatever the response was.
void onSaveCopyResponse(GtkNativeDialog* dialog, int response, gpointer) {
    if (response == GTK_RESPONSE_ACCEPT) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GFile* target = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        G_GNUC_END_IGNORE_DEPRECATIONS
        char* path = target ? g_file_get_path(target) : nullptr;
        auto* from = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "lumo-file"));
        // path is null when the person cancelled the target or chose a place without a local path,
        // and then no copy is tried.
        if (path && !saveCopy(from, path)) {
            Log::warning("副本存储失败：%@", path);
        }
        g_free(path);
        if (target) {
            g_object_unref(target);
        }
    }
    g_object_unref(dialog);
}

void onOpenWith(GtkButton*, gpointer data) {
    Panel* panel = panelOf(data);
    GFile* g = g_file_new_for_path(panel->file.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* chooser = gtk_app_chooser_dialog_new(gtk_window_get_transient_for(panel->window),
                                                    GTK_DIALOG_MODAL, g);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(g);
    // The dialog gets its own duplicate of the path, because the Panel is gone by the time the
    // person answers. g_free runs when the dialog drops its data.
    g_object_set_data_full(G_OBJECT(chooser), "lumo-file", g_strdup(panel->file.c_str()), g_free);
    g_signal_connect(chooser, "response", G_CALLBACK(onOpenWithResponse), nullptr);
    // The panel goes first, so the shell counts nothing on screen once the chooser has gone.
    closePanel(panel);
    gtk_window_present(GTK_WINDOW(chooser));
}

void onShow(GtkButton*, gpointer data) {
    Panel* panel = panelOf(data);
    // Must come before closePanel, which can free the path passed here by reference.
    showInFileManager(panel->file);
    closePanel(panel);
}

void onSaveCopy(GtkButton*, gpointer data) {
    Panel* panel = panelOf(data);
    // The parent is the panel's own parent, not the panel: the panel closes a few lines below,
    // while the chooser stays open.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(tr("存储副本"), gtk_window_get_transient_for(panel->window),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, tr("存储"), tr("取消"));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), panel->file.filename().c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_set_data_full(G_OBJECT(chooser), "lumo-file", g_strdup(panel->file.c_str()), g_free);
    g_signal_connect(chooser, "response", G_CALLBACK(onSaveCopyResponse), nullptr);
    // From here on panel may be freed; the chooser already holds everything its response handler
    // needs.
    closePanel(panel);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void onDone(GtkButton*, gpointer data) {
    closePanel(panelOf(data));
}

GtkWidget* actionButton(const char* label, const char* name, Panel* panel,
                        void (*onClick)(GtkButton*, gpointer)) {
    GtkWidget* b = gtk_button_new_with_label(label);
    gtk_widget_set_name(b, name);
    g_signal_connect(b, "clicked", G_CALLBACK(onClick), panel);
    return b;
}

} // namespace

// Writes beside the target so that the final rename stays within one directory, where it replaces
// an existing file in one step.
bool saveCopy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A source that is already the target counts as saved without any writing. When the target
    // does not exist yet, equivalent reports an error through ec and returns false, so the copy
    // goes on.
    if (fs::equivalent(from, to, ec)) {
        return true;
    }
    // A complete copy under a hidden name beside the target, then one rename over it.
    fs::path temp = to.parent_path() / ("." + to.filename().string() + ".lumo-copy");
    // Frees the temporary name if an interrupted copy left it behind. For a target photo.jpg that
    // name is .photo.jpg.lumo-copy.
    fs::remove(temp, ec);
    if (!FileCopy::copyToNewFile(from, temp)) {
        return false;
    }
    // Until this succeeds the old target is untouched; on failure only the temporary file is
    // removed.
    if (std::rename(temp.c_str(), to.c_str()) != 0) {
        fs::remove(temp, ec);
        return false;
    }
    // Follows the rename because the directory holds the new name only from then on. Its outcome
    // does not change the result.
    Files::syncDirectory(to.parent_path());
    return true;
}

void showInFileManager(const fs::path& file) {
    std::string uri = uriOf(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus there is no one to ask, so the folder is opened straight away.
    if (!bus) {
        openFolderOf(file);
        return;
    }
    // The reply comes after this function has returned, when the caller's reference may be
    // dangling, so the callback gets a heap copy and frees it through the unique_ptr.
    auto* keep = new fs::path(file);
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<fs::path> file(static_cast<fs::path*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                // Any failure lands here, including a missing service and a reply that takes
                // longer than the 5000 milliseconds allowed.
                g_clear_error(&error);
                openFolderOf(*file);
            }
        },
        keep);
    // The pending call keeps its own reference to the connection, so this one can go at once.
    g_object_unref(bus);
}

GtkWindow* make(GtkWindow* parent, const fs::path& file) {
    GtkWidget* window = gtk_window_new();
    auto* panel = new Panel{GTK_WINDOW(window), file};
    // Ties the record's life to the window. The buttons below hold the bare pointer, which works
    // because they are children of the same window.
    g_object_set_data_full(G_OBJECT(window), "lumo-share-panel", panel,
                           [](gpointer p) { delete static_cast<Panel*>(p); });
    gtk_widget_set_name(window, "lumo-share-panel");
    gtk_window_set_title(GTK_WINDOW(window), tr("共享"));
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    if (parent) {
        // A modal window that belongs to the shell's window sits centred over it.
        gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_start(box, 20);
    gtk_widget_set_margin_end(box, 20);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 20);
    GtkWidget* name = gtk_label_new(file.filename().c_str());
    gtk_widget_set_name(name, "lumo-share-file");
    gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(name), 40);
    gtk_widget_add_css_class(name, "heading");
    gtk_box_append(GTK_BOX(box), name);
    gtk_box_append(GTK_BOX(box),
                   actionButton(tr("用其他应用打开…"), "lumo-share-open-with", panel, onOpenWith));
    gtk_box_append(GTK_BOX(box),
                   actionButton(tr("在文件管理器中显示"), "lumo-share-show", panel, onShow));
    gtk_box_append(GTK_BOX(box),
                   actionButton(tr("存储副本…"), "lumo-share-save-copy", panel, onSaveCopy));
    gtk_box_append(GTK_BOX(box), actionButton(tr("完成"), "lumo-share-done", panel, onDone));
    gtk_window_set_child(GTK_WINDOW(window), box);

    // Escape closes the panel, as a person expects of a small window.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_named_action_new("window.close")));
    gtk_widget_add_controller(window, keys);
    return GTK_WINDOW(window);
}

} // namespace lumo::SharePanel
