/*
 * Shows a saved file in the file manager, opens it with another application or copies it
 * elsewhere. The choosers carry the file's path, and for a copy the callback, as data attached to
 * the dialog, where the response handlers look them up. An accepted copy goes from the chooser's
 * response through copyInBackground to saveCopy on a worker, and the result comes back to the
 * callback. Failures to launch something are logged, while copy failures are returned as a Result.
 */
#include "FileActions.h"

#include "platform/FileCopy.h"
#include "platform/FileWriter.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Sequence.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace lumo::FileActions {
namespace fs = std::filesystem;

namespace {

std::string uriOf(const fs::path& file) {
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(g);
    return out;
}

// The fallback of showInFileManager, both when there is no session bus and when the call fails. It
// opens the parent folder without selecting the file.
void openFolderOf(const fs::path& file) {
    std::string uri = uriOf(file.parent_path());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        Log::warning("无法打开文件夹：%@", error ? error->message : uri);
        g_clear_error(&error);
    }
}

// Any response ends here, cancelling included, and destroys the dialog. The application is a
// reference owned by this function and may be null even after OK, when nothing is selected.
void onOpenWithResponse(GtkDialog* dialog, int response, gpointer) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GAppInfo* app = response == GTK_RESPONSE_OK
                        ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))
                        : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (app) {
        // The string belongs to the dialog, so it has to be used before the dialog is destroyed
        // below.
        auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "lumo-file"));
        GFile* f = g_file_new_for_path(path);
        // A list of one element on the stack; the launch only reads it, so there is no list to
        // free.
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

using CopyDone = std::function<void(Result<>)>;

void onSaveCopyResponse(GtkNativeDialog* dialog, int response, gpointer) {
    if (response != GTK_RESPONSE_ACCEPT) {
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GFile* target = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    char* path = target ? g_file_get_path(target) : nullptr;
    auto* from = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "lumo-file"));
    auto* done = static_cast<CopyDone*>(g_object_get_data(G_OBJECT(dialog), "lumo-done"));
    if (path && from) {
        // The paths are converted to fs::path and the callback is copied during this call, so the
        // task does not depend on path, freed next, or on the dialog's data.
        copyInBackground(from, path, done ? *done : CopyDone());
    }
    g_free(path);
    if (target) {
        g_object_unref(target);
    }
}

} // namespace

Result<> saveCopy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // The same file, also when reached through a link, counts as copied already. When the target
    // does not exist yet, this gives false with ec set, and the copy goes ahead.
    if (fs::equivalent(from, to, ec)) {
        return {};
    }
    int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        return Error::fromErrno(errno, g_strerror(errno));
    }
    auto writer = FileWriter::create(to);
    if (!writer) {
        ::close(src);
        return writer.failure();
    }
    // The source is closed before the result is checked, which covers both outcomes. A failed copy
    // returns without reaching commit(), the step that puts the new file in place.
    Result<> copied = FileCopy::copyContents(src, writer->fd());
    ::close(src);
    if (!copied) {
        return copied;
    }
    return writer->commit();
}

void showInFileManager(const fs::path& file) {
    std::string uri = uriOf(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        openFolderOf(file);
        return;
    }
    // The call outlives this function, so the path is copied to the heap; the reply handler takes
    // ownership and deletes it on either outcome.
    auto* keep = new fs::path(file);
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<fs::path> file(static_cast<fs::path*>(data));
            GError* error = nullptr;
            // An error, such as no file manager on the bus or no answer within the 5000 ms limit,
            // leads to opening the folder. The content of a reply does not matter.
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                g_clear_error(&error);
                openFolderOf(*file);
            }
        },
        keep);
    // The pending call holds its own reference to the connection.
    g_object_unref(bus);
}

GtkWindow* openWithChooser(GtkWindow* parent, const fs::path& file) {
    GFile* g = g_file_new_for_path(file.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* chooser = gtk_app_chooser_dialog_new(parent, GTK_DIALOG_MODAL, g);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(g);
    // The dialog owns this copy of the path and frees it with itself, so file need not outlive the
    // call.
    g_object_set_data_full(G_OBJECT(chooser), "lumo-file", g_strdup(file.c_str()), g_free);
    g_signal_connect(chooser, "response", G_CALLBACK(onOpenWithResponse), nullptr);
    return GTK_WINDOW(chooser);
}

// A native chooser is not a widget owned by its parent window: the caller receives the reference,
// has to keep it while the dialog is open and releases it afterwards.
GtkNativeDialog* saveCopyChooser(GtkWindow* parent, const fs::path& file, CopyDone done) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        tr("存储副本"), parent, GTK_FILE_CHOOSER_ACTION_SAVE, tr("存储"), tr("取消"));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), file.filename().c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_set_data_full(G_OBJECT(chooser), "lumo-file", g_strdup(file.c_str()), g_free);
    // The callback moves to the heap and is deleted with the dialog, whether or not a copy was
    // started.
    g_object_set_data_full(G_OBJECT(chooser), "lumo-done", new CopyDone(std::move(done)),
                           [](gpointer d) { delete static_cast<CopyDone*>(d); });
    g_signal_connect(chooser, "response", G_CALLBACK(onSaveCopyResponse), nullptr);
    return GTK_NATIVE_DIALOG(chooser);
}

void copyInBackground(const fs::path& from, const fs::path& to, CopyDone done) {
    WorkerPool::postTaskAndReply(
        [from, to]() -> Result<> {
            if (auto copied = saveCopy(from, to); !copied) {
                // The cause's text is replaced by one naming the target, while its kind is kept
                // for callers that tell failures apart.
                return Error{tr("副本没有存储：%@", to.string()), copied.kind()};
            }
            return {};
        },
        std::move(done));
}

} // namespace lumo::FileActions
