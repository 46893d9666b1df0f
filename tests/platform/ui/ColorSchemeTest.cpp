// GTK's dark-theme setting follows the preference, and is left alone when it already matches: each
// setting of it reloads the whole theme and restyles every widget, which at start-up falls on the
// window's first frame.
#include "platform/ui/ColorScheme.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

using namespace lumo;

TEST(ColorScheme, GivesGtkThePreferenceAndReloadsTheThemeOnlyWhenItChanges) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    int reloads = 0;
    gulong handler = g_signal_connect(
        settings, "notify::gtk-application-prefer-dark-theme",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
        &reloads);
    struct Case {
        bool darkBefore;
        ColorScheme scheme;
        bool darkAfter;
        bool reloaded;
    };
    const Case cases[] = {
        {false, ColorScheme::noPreference, false, false},
        {false, ColorScheme::light, false, false},
        {false, ColorScheme::dark, true, true},
        {true, ColorScheme::dark, true, false},
        {true, ColorScheme::light, false, true},
        {true, ColorScheme::noPreference, false, true},
    };
    for (const auto& c : cases) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", c.darkBefore, nullptr);
        reloads = 0;
        applyToGtk(c.scheme);
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        EXPECT_EQ(bool(dark), c.darkAfter)
            << "from dark " << c.darkBefore << ", scheme " << int(c.scheme);
        EXPECT_EQ(reloads > 0, c.reloaded)
            << "from dark " << c.darkBefore << ", scheme " << int(c.scheme);
    }
    g_signal_handler_disconnect(settings, handler);
}
