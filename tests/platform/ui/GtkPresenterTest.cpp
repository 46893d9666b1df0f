// The people's presenter on a real display: one presentation at a time, actions run their handlers
// once the alert has gone.
#include "platform/ui/GtkPresenter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

using namespace lumo;

namespace {

GtkWindow* windowWithClass(const char* cssClass) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        if (gtk_widget_has_css_class(GTK_WIDGET(w), cssClass)) {
            return w;
        }
    }
    return nullptr;
}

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
    EXPECT_FALSE(presenter.presentAlert(Alert::notice("导出提示", "lost")));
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
    EXPECT_FALSE(presenter.presentAlert(Alert::notice("a", "b")));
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
