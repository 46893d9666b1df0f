// The document picker for people.
#include "DocumentPicker.h"
#include "GtkPresenter.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"

#include <gtk/gtk.h>

namespace lumo {
namespace {

// Keeps the callback alive for as long as the dialog, which owns this record through its object
// data.
struct DocumentPickerWindow {
    DocumentPicker::Pick pick;
};

// Turns the person's choice into local paths and leaves the copying to DocumentInbox. The picker
// itself keeps no state; what one presentation needs travels with its dialog.
class GtkDocumentPicker : public DocumentPicker {
public:
    bool present(Presenter& presenter, const DocumentPickerConfiguration& configuration,
                 Pick pick) override {
        MainQueue::requireMainThread();
        auto* gtkPresenter = dynamic_cast<GtkPresenter*>(&presenter);
        // Only a GtkPresenter can supply a parent window and show a native dialog. Checking for
        // something on screen here avoids building a dialog that would be refused.
        if (!gtkPresenter || presenter.isPresenting()) {
            return false;
        }
        // The native chooser goes through the desktop's file-chooser portal where there is one
        // (sandboxed or when the desktop asks for it), else it is GTK's own dialog.
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(tr("选择文件"), gtkPresenter->parent(),
                                        GTK_FILE_CHOOSER_ACTION_OPEN, tr("打开"), tr("取消"));
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                             configuration.allowsMultipleSelection);
        auto has = [&](const char* type) {
            for (const auto& t : configuration.contentTypes) {
                if (t == type) {
                    return true;
                }
            }
            return false;
        };
        if (has("image") || has("movie")) {
            GtkFileFilter* media = gtk_file_filter_new();
            gtk_file_filter_set_name(media, tr("照片和视频"));
            if (has("image")) {
                gtk_file_filter_add_mime_type(media, "image/*");
            }
            if (has("movie")) {
                gtk_file_filter_add_mime_type(media, "video/*");
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), media);
            // The chooser holds its own reference to the filter, so the one made here is dropped.
            g_object_unref(media);
        }
        if (has("data")) {
            GtkFileFilter* all = gtk_file_filter_new();
            gtk_file_filter_set_name(all, tr("所有文件"));
            gtk_file_filter_add_pattern(all, "*");
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
            g_object_unref(all);
        }
        auto* state = new DocumentPickerWindow{std::move(pick)};
        g_object_set_data_full(G_OBJECT(dialog), "lumo-document-picker", state,
                               [](gpointer p) { delete static_cast<DocumentPickerWindow*>(p); });
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                auto* s = static_cast<DocumentPickerWindow*>(data);
                std::vector<std::filesystem::path> files;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GListModel* list = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                    for (guint i = 0; list && i < g_list_model_get_n_items(list); ++i) {
                        auto* file = G_FILE(g_list_model_get_item(list, i));
                        // A file without a local path, such as one on some remote locations, gives
                        // null and is skipped. If that leaves no files, the pick ends like a
                        // cancel.
                        if (char* path = g_file_get_path(file)) {
                            files.emplace_back(path);
                            g_free(path);
                        }
                        g_object_unref(file);
                    }
                    if (list) {
                        g_object_unref(list);
                    }
                }
                // Copied out of the record, since the dialog and its data may be destroyed while
                // the worker is still copying.
                auto pick = s->pick;
                if (!files.empty()) {
                    DocumentInbox::copy(std::move(files), std::move(pick));
                }
            }),
            state);
        // The presenter connects its own response handler after the one above, so the files are
        // read first. On success it also takes over the dialog's reference; on refusal the
        // reference stays here and is released.
        if (!gtkPresenter->presentNative(GTK_NATIVE_DIALOG(dialog))) {
            g_object_unref(dialog);
            return false;
        }
        return true;
    }
};

} // namespace

std::shared_ptr<DocumentPicker> makeGtkDocumentPicker() {
    return std::make_shared<GtkDocumentPicker>();
}

} // namespace lumo
