/*
 * Puts the photo access question to the user in a modal window and hands at most one answer to the
 * caller's callback. ask() builds the first page and returns at once; the answer comes later, from
 * a button handler or from closing the window. An Asking on the heap carries the question, the
 * callback and the tick boxes between these handlers. Both ways of answering check and set its
 * answered flag, so a second attempt does nothing. Choosing single photos swaps the content of the
 * same window for a second page.
 */
#include "GtkAuthorizationPrompt.h"
#include "PhotoThumbnail.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"

#include <gtk/gtk.h>

#include <memory>

namespace lumo {
namespace {

// One open question: the window, the answer to give once, and the limited-selection page.
struct Asking {
    // Not owned: the window owns this object, through the data that ask() attaches to it.
    GtkWidget* window = nullptr;
    // A copy, because the choices are read when the second page is built, after ask() has
    // returned.
    AuthorizationQuestion question;
    AuthorizationPrompt::Answer answer;
    std::vector<std::pair<GtkWidget*, std::string>> ticks; // check button, asset identifier
    bool answered = false;

    // Destroying the window can free this object, so the callback is moved to a local first and no
    // member is touched after that. The callback runs last, when the window has already gone.
    void give(AuthorizationAnswer a) {
        if (answered) {
            return;
        }
        answered = true;
        auto done = std::move(answer);
        gtk_window_destroy(GTK_WINDOW(window));
        done(std::move(a));
    }
};

// Null when there is no default application, when it is not a GTK one or when it has no active
// window; ask() then leaves its window without a parent.
GtkWindow* activeWindow() {
    GApplication* app = g_application_get_default();
    if (app && GTK_IS_APPLICATION(app)) {
        return gtk_application_get_active_window(GTK_APPLICATION(app));
    }
    return nullptr;
}

GtkWidget* button(const char* label, Asking* asking, void (*onClick)(GtkButton*, gpointer)) {
    GtkWidget* b = gtk_button_new_with_label(label);
    g_signal_connect(b, "clicked", G_CALLBACK(onClick), asking);
    return b;
}

void onAllow(GtkButton*, gpointer data) {
    static_cast<Asking*>(data)->give({PhotoAuthorizationStatus::authorized, {}});
}

void onDeny(GtkButton*, gpointer data) {
    static_cast<Asking*>(data)->give({PhotoAuthorizationStatus::denied, {}});
}

// Collects the ticks before give(), which destroys the check buttons along with the window. With
// nothing ticked the answer is still limited, with an empty selection.
void onLimitedDone(GtkButton*, gpointer data) {
    auto* asking = static_cast<Asking*>(data);
    AuthorizationAnswer a{PhotoAuthorizationStatus::limited, {}};
    for (auto& [tick, id] : asking->ticks) {
        if (gtk_check_button_get_active(GTK_CHECK_BUTTON(tick))) {
            a.limitedSelection.push_back(id);
        }
    }
    asking->give(std::move(a));
}

// Runs at most once per window, since the button that leads here goes away with the first page; so
// ticks is filled only once.
void onChoose(GtkButton*, gpointer data) {
    auto* asking = static_cast<Asking*>(data);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 18);
    gtk_box_append(GTK_BOX(box), gtk_label_new(tr("选择允许“Lumo”访问的照片")));
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 6);
    for (const auto& choice : asking->question.choices) {
        GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        // A choice without a file still gets its named tick box, just no picture.
        if (!choice.file.empty()) {
            gtk_box_append(GTK_BOX(cell), PhotoThumbnail::make(choice.file, 96));
        }
        GtkWidget* tick = gtk_check_button_new_with_label(choice.name.c_str());
        gtk_box_append(GTK_BOX(cell), tick);
        asking->ticks.emplace_back(tick, choice.localIdentifier);
        gtk_flow_box_append(GTK_FLOW_BOX(flow), cell);
    }
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), flow);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_widget_set_size_request(scroller, 480, 320);
    gtk_box_append(GTK_BOX(box), scroller);
    gtk_box_append(GTK_BOX(box), button(tr("完成"), asking, onLimitedDone));
    // Drops the first page with its allow and deny buttons. From here the user can finish with the
    // ticks or close the window, which counts as a refusal.
    gtk_window_set_child(GTK_WINDOW(asking->window), box);
}

} // namespace

void GtkAuthorizationPrompt::ask(const AuthorizationQuestion& question, Answer answer) {
    MainQueue::requireMainThread();
    auto* asking = new Asking;
    asking->question = question;
    asking->answer = std::move(answer);
    asking->window = gtk_window_new();
    gtk_window_set_modal(GTK_WINDOW(asking->window), TRUE);
    gtk_window_set_title(GTK_WINDOW(asking->window), tr("照片"));
    if (GtkWindow* parent = activeWindow()) {
        gtk_window_set_transient_for(GTK_WINDOW(asking->window), parent);
    }
    // Closing the window is a refusal; the state goes with the window.
    g_signal_connect(asking->window, "close-request",
                     G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                         auto* a = static_cast<Asking*>(data);
                         if (!a->answered) {
                             a->answered = true;
                             auto done = std::move(a->answer);
                             done({PhotoAuthorizationStatus::denied, {}});
                         }
                         // FALSE lets GTK carry on with its default handling, which destroys the
                         // window.
                         return FALSE;
                     }),
                     asking);
    // The handlers get a bare pointer, valid as long as the window is, because the window deletes
    // the object when it is finalized itself.
    g_object_set_data_full(G_OBJECT(asking->window), "lumo-asking", asking,
                           [](gpointer data) { delete static_cast<Asking*>(data); });

    // Any level other than readWrite is asked as adding only, without the page for single photos.
    bool reading = question.level == PhotoAccessLevel::readWrite;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    gtk_widget_set_margin_top(box, 24);
    gtk_widget_set_margin_bottom(box, 24);
    GtkWidget* title =
        gtk_label_new(reading ? tr("“Lumo”想访问你的照片") : tr("“Lumo”想添加到你的照片"));
    gtk_widget_add_css_class(title, "title-2");
    gtk_box_append(GTK_BOX(box), title);
    GtkWidget* text = gtk_label_new(reading ? tr("用于把照片、实况照片和视频导入编辑器。")
                                            : tr("用于把导出的图片、视频和实况照片存入相册。"));
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    gtk_box_append(GTK_BOX(box), text);
    if (reading) {
        gtk_box_append(GTK_BOX(box), button(tr("选择照片…"), asking, onChoose));
        gtk_box_append(GTK_BOX(box), button(tr("允许访问所有照片"), asking, onAllow));
    } else {
        gtk_box_append(GTK_BOX(box), button(tr("允许"), asking, onAllow));
    }
    gtk_box_append(GTK_BOX(box), button(tr("不允许"), asking, onDeny));
    gtk_window_set_child(GTK_WINDOW(asking->window), box);
    gtk_window_present(GTK_WINDOW(asking->window));
}

} // namespace lumo
