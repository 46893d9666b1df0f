// The people's presenter on a real display: one presentation at a time, alerts that come meanwhile
// wait their turn, actions run their handlers once the alert has gone.
#include "platform/ui/GtkPresenter.h"
#include "TestSupport.h"
#include "platform/ui/AlertQueue.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

using namespace lumo;

namespace {

// Returns a borrowed pointer, or null when no toplevel carries the class. The test relies on the
// null to see that an alert window has really gone.
GtkWindow* windowWithClass(const char* cssClass) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        // The list model hands out a new reference. GTK keeps its own on a toplevel until the
        // window is destroyed, so dropping this one at once leaves w usable.
        g_object_unref(w);
        if (gtk_widget_has_css_class(GTK_WIDGET(w), cssClass)) {
            return w;
        }
    }
    return nullptr;
}

// Searches depth first, starting with root itself, and matches the whole label exactly. A button
// without a text label gives null, which must be ruled out before the comparison.
GtkWidget* buttonLabelled(GtkWidget* root, const std::string& label) {
    if (GTK_IS_BUTTON(root)) {
        const char* l = gtk_button_get_label(GTK_BUTTON(root));
        if (l && label == l) {
            return root;
        }
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (auto* found = buttonLabelled(c, label)) {
            return found;
        }
    }
    return nullptr;
}

// The alert windows on screen (a destroyed one is hidden at once, before it is finalised).
std::vector<GtkWindow*> alertsOnScreen() {
    std::vector<GtkWindow*> shown;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        if (gtk_widget_has_css_class(GTK_WIDGET(w), "lumo-alert") &&
            gtk_widget_get_visible(GTK_WIDGET(w))) {
            shown.push_back(w);
        }
    }
    return shown;
}

// Waits for the alert titled title to be the one alert on screen.
bool alertShows(const std::string& title) {
    return test::runMainLoopUntil([&] {
        auto shown = alertsOnScreen();
        return shown.size() == 1 && title == gtk_window_get_title(shown[0]);
    });
}

// Presses the button labelled label of the one alert on screen.
bool press(const std::string& label) {
    auto shown = alertsOnScreen();
    GtkWidget* button = shown.size() == 1 ? buttonLabelled(GTK_WIDGET(shown[0]), label) : nullptr;
    if (!button) {
        return false;
    }
    g_signal_emit_by_name(button, "clicked");
    return true;
}

} // namespace

TEST(GtkPresenter, ShowsOneAlertAtATimeAndRunsTheChosenAction) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);

    int accepted = 0, declined = 0;
    Alert offer{"发现新版本页面", "已下载 v2", {}};
    offer.actions.push_back({"立即加载", AlertAction::Style::normal, [&] {
                                 accepted++;
                                 // The alert is gone when its handler runs.
                                 EXPECT_FALSE(presenter.isPresenting());
                             }});
    offer.actions.push_back({"稍后提醒", AlertAction::Style::cancel, [&] { declined++; }});
    ASSERT_TRUE(presenter.presentAlert(offer));
    EXPECT_TRUE(presenter.isPresenting());
    EXPECT_FALSE(presenter.presentWindow(GTK_WINDOW(gtk_window_new())));

    GtkWindow* alert = windowWithClass("lumo-alert");
    ASSERT_TRUE(alert);
    EXPECT_STREQ(gtk_window_get_title(alert), "发现新版本页面");
    EXPECT_TRUE(gtk_window_get_modal(alert));
    EXPECT_EQ(gtk_window_get_transient_for(alert), parent);
    GtkWidget* load = buttonLabelled(GTK_WIDGET(alert), "立即加载");
    ASSERT_TRUE(load);
    ASSERT_TRUE(buttonLabelled(GTK_WIDGET(alert), "稍后提醒"));
    g_signal_emit_by_name(load, "clicked");
    g_signal_emit_by_name(load, "clicked"); // a second click on the closing alert does nothing
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(declined, 0);
    EXPECT_FALSE(presenter.isPresenting());
    EXPECT_TRUE(test::runMainLoopUntil([] { return !windowWithClass("lumo-alert"); }));

    // A window of our own counts as on screen until it is closed.
    GtkWindow* own = GTK_WINDOW(gtk_window_new());
    gtk_window_set_transient_for(own, parent);
    GtkWidget* closeButton = gtk_button_new_with_label("关闭");
    g_signal_connect_swapped(closeButton, "clicked", G_CALLBACK(gtk_window_destroy), own);
    gtk_window_set_child(own, closeButton);
    ASSERT_TRUE(presenter.presentWindow(own));
    EXPECT_TRUE(presenter.isPresenting());
    EXPECT_FALSE(presenter.presentWindow(GTK_WINDOW(gtk_window_new())));
    GtkWidget* close = nullptr;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !close; ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        close = buttonLabelled(w, "关闭");
    }
    ASSERT_TRUE(close);
    g_signal_emit_by_name(close, "clicked");
    EXPECT_FALSE(presenter.isPresenting());
    ASSERT_TRUE(presenter.presentAlert(Alert::notice("导出提示", "")));
    gtk_window_destroy(parent);
}

TEST(GtkPresenter, AlertsThatComeMeanwhileShowInTurnAndEachCallerGetsItsOwnAnswer) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);

    std::vector<std::string> answers;
    Alert note = Alert::notice("导出提示", "已使用原片动态");
    note.actions[0].handler = [&] { answers.push_back("note: 好"); };
    Alert failure{"实况保存失败", "无法写入", {}};
    failure.actions.push_back(
        {"重试", AlertAction::Style::normal, [&] { answers.push_back("failure: 重试"); }});
    failure.actions.push_back(
        {"取消", AlertAction::Style::cancel, [&] { answers.push_back("failure: 取消"); }});
    ASSERT_TRUE(presenter.presentAlert(note));
    ASSERT_TRUE(presenter.presentAlert(failure));
    ASSERT_TRUE(alertShows("导出提示"));

    // The failure waits while the note is on screen and shows once the note is answered.
    test::runMainLoopFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(alertShows("导出提示"));
    ASSERT_TRUE(press("好"));
    EXPECT_EQ(answers, std::vector<std::string>{"note: 好"});
    ASSERT_TRUE(alertShows("实况保存失败"));
    EXPECT_TRUE(presenter.isPresenting());
    ASSERT_TRUE(press("取消"));
    EXPECT_EQ(answers, (std::vector<std::string>{"note: 好", "failure: 取消"}));
    EXPECT_TRUE(test::runMainLoopUntil([] { return alertsOnScreen().empty(); }));
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(presenter.isPresenting());
    EXPECT_EQ(answers.size(), 2u) << "each answer reaches its caller once";

    // Alerts wait behind a window of our own too, in the order they came; a notice repeated
    // back to back shows once; a full line refuses further alerts.
    GtkWindow* own = GTK_WINDOW(gtk_window_new());
    ASSERT_TRUE(presenter.presentWindow(own));
    ASSERT_TRUE(presenter.presentAlert(Alert::notice("a", "")));
    ASSERT_TRUE(presenter.presentAlert(Alert::notice("a", "")));
    ASSERT_TRUE(presenter.presentAlert(Alert::notice("b", "")));
    ASSERT_TRUE(presenter.presentAlert(Alert::notice("a", "")));
    for (std::size_t i = 3; i < AlertQueue::capacity; ++i) {
        ASSERT_TRUE(presenter.presentAlert(Alert::notice("n" + std::to_string(i), "")));
    }
    EXPECT_FALSE(presenter.presentAlert(Alert::notice("one too many", "")));
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(alertsOnScreen().empty());
    gtk_window_destroy(own);
    std::vector<std::string> shown;
    // Weak, so that a new window at the address of a finalised one is still seen as new.
    gpointer answered = nullptr;
    for (std::size_t i = 0; i < AlertQueue::capacity; ++i) {
        ASSERT_TRUE(test::runMainLoopUntil([&] {
            auto onScreen = alertsOnScreen();
            return onScreen.size() == 1 && onScreen[0] != answered;
        })) << i;
        if (answered) {
            g_object_remove_weak_pointer(G_OBJECT(answered), &answered);
        }
        answered = alertsOnScreen()[0];
        g_object_add_weak_pointer(G_OBJECT(answered), &answered);
        shown.push_back(gtk_window_get_title(GTK_WINDOW(answered)));
        ASSERT_TRUE(press("好"));
    }
    std::vector<std::string> expected{"a", "b", "a"};
    for (std::size_t i = 3; i < AlertQueue::capacity; ++i) {
        expected.push_back("n" + std::to_string(i));
    }
    if (answered) {
        g_object_remove_weak_pointer(G_OBJECT(answered), &answered);
    }
    EXPECT_EQ(shown, expected);
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(alertsOnScreen().empty());
    EXPECT_FALSE(presenter.isPresenting());
    gtk_window_destroy(parent);
}
