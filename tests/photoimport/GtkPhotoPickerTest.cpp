// The people's photo picker on a real display: the grid offers what the filter allows, answers
// with the ticked assets in grid order, and cancelling answers with nothing.
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/ui/GtkPresenter.h"
#include "platform/ui/PhotoPicker.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace lumo {
namespace {

// Searches depth first, starting with the widget itself, and returns the first match or null. The
// pointer is borrowed from the widget tree.
GtkWidget* named(GtkWidget* root, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) {
        return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (auto* found = named(c, name)) {
            return found;
        }
    }
    return nullptr;
}

// Goes by widget type, since the grid is looked up without a name, and returns the first flow box
// in the same depth-first order.
GtkWidget* flowBox(GtkWidget* root) {
    if (GTK_IS_FLOW_BOX(root)) {
        return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (auto* found = flowBox(c)) {
            return found;
        }
    }
    return nullptr;
}

GtkWidget* pickerWindow() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        // g_list_model_get_item returns a new reference. It can be dropped at once because GTK
        // keeps its own reference to an open toplevel; the pointer is good only until the window
        // is closed.
        g_object_unref(w);
        if (g_strcmp0(gtk_widget_get_name(w), "lumo-photo-picker") == 0) {
            return w;
        }
    }
    return nullptr;
}

// Probes indices from 0 until there is no child, so n ends as the number of cells.
int cells(GtkWidget* grid) {
    int n = 0;
    while (gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), n)) {
        ++n;
    }
    return n;
}

TEST(GtkPhotoPicker, AnswersWithTheTickedAssetsOrNothing) {
    // Without a display GTK cannot open windows, so the test is skipped and not failed.
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    auto work = test::makeTempDir("src");
    auto location = test::freshLocation();
    auto catalog = PhotoCatalog::open(location);
    ASSERT_TRUE(catalog);
    auto images = test::makeImages(work, 2, "g");
    auto movie = test::makeMovie(work, "m.mov");
    ASSERT_EQ(images.size(), 2u);
    // The order of adding matters: image, movie, image. The cells checked below follow it, with i1
    // at index 0, the movie at 1 and i2 at 2.
    auto i1 = catalog->addFile(PhotoMediaType::image, images[0]).localIdentifier;
    ASSERT_TRUE(catalog->addFile(PhotoMediaType::video, movie).success);
    auto i2 = catalog->addFile(PhotoMediaType::image, images[1]).localIdentifier;
    auto library = PhotoLibrary::make(location);
    // Stores full access directly in the catalog, so no prompt takes part in this test.
    catalog->storeAuthorization(PhotoAccessLevel::readWrite, PhotoAuthorizationStatus::authorized);

    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);
    auto picker = makeGtkPhotoPicker();
    PhotoPickerConfiguration configuration;
    configuration.library = library;

    // The optional separates "not answered yet" from "answered with nothing", which is an engaged
    // but empty vector.
    std::optional<std::vector<PhotoPickerResult>> got;
    ASSERT_TRUE(picker->present(presenter, configuration, [&](auto r) { got = std::move(r); }));
    EXPECT_TRUE(presenter.isPresenting());
    // One presentation at a time.
    EXPECT_FALSE(picker->present(presenter, configuration, [](auto) { FAIL(); }));
    GtkWidget* window = pickerWindow();
    ASSERT_TRUE(window);
    GtkWidget* grid = flowBox(window);
    ASSERT_TRUE(grid);
    // The configuration has no filter set yet, so both images and the movie are offered.
    ASSERT_EQ(cells(grid), 3);
    // Ticked out of order: the answer keeps the grid's order.
    gtk_flow_box_select_child(GTK_FLOW_BOX(grid),
                              gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), 2));
    gtk_flow_box_select_child(GTK_FLOW_BOX(grid),
                              gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), 0));
    // Emitting the signal runs its handlers before returning, so the answer can be checked without
    // turning the main loop.
    g_signal_emit_by_name(named(window, "lumo-picker-add"), "clicked");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].assetIdentifier, i1);
    EXPECT_EQ((*got)[1].assetIdentifier, i2);
    EXPECT_FALSE(presenter.isPresenting());

    // Videos only, cancelled.
    got.reset();
    configuration.filter = PhotoPickerConfiguration::videos;
    ASSERT_TRUE(picker->present(presenter, configuration, [&](auto r) { got = std::move(r); }));
    window = pickerWindow();
    ASSERT_TRUE(window);
    // Only the movie passes the filter, so the two images must be gone from the grid.
    ASSERT_EQ(cells(flowBox(window)), 1);
    // Ticks the movie before cancelling, to show that a cancelled picker drops its selection and
    // does not answer with it.
    gtk_flow_box_select_child(GTK_FLOW_BOX(flowBox(window)),
                              gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flowBox(window)), 0));
    g_signal_emit_by_name(named(window, "lumo-picker-cancel"), "clicked");
    // Cancelling still has to call back; without this check a picker that stayed silent would go
    // unnoticed.
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(presenter.isPresenting());

    // Closing the window cancels too.
    got.reset();
    ASSERT_TRUE(picker->present(presenter, configuration, [&](auto r) { got = std::move(r); }));
    // Asks the window to close as its title bar button would. The answer must have arrived by the
    // time this returns, as no loop runs in between.
    gtk_window_close(GTK_WINDOW(pickerWindow()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(presenter.isPresenting());
    // GTK holds toplevel windows itself, so the parent goes away only when it is destroyed
    // explicitly.
    gtk_window_destroy(parent);
}

} // namespace
} // namespace lumo
