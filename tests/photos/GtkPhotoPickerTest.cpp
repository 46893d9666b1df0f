// The people's photo picker on a real display: the grid offers what the filter allows, answers
// with the ticked assets in grid order, and cancelling answers with nothing.
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "photos/PhotoLibrary.h"
#include "photos/PhotoPicker.h"
#include "platform/Files.h"
#include "platform/Sha256.h"
#include "platform/ui/DocumentPicker.h"
#include "platform/ui/GtkPresenter.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace lumo {
namespace {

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
        g_object_unref(w);
        if (g_strcmp0(gtk_widget_get_name(w), "lumo-photo-picker") == 0) {
            return w;
        }
    }
    return nullptr;
}

int cells(GtkWidget* grid) {
    int n = 0;
    while (gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), n)) {
        ++n;
    }
    return n;
}

// What the shell reads for the picker on a worker beforehand.
std::vector<PhotoAssetEntry> entries(PhotoCatalog& catalog) {
    std::vector<PhotoAssetEntry> out;
    for (const auto& asset : catalog.assets()) {
        out.push_back({asset, catalog.resources(asset.localIdentifier)});
    }
    return out;
}

TEST(GtkPhotoPicker, AnswersWithTheTickedAssetsOrNothing) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    auto work = test::makeTempDir("src");
    auto location = test::freshLocation();
    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    auto images = test::makeImages(work, 2, "g");
    auto movie = test::makeMovie(work, "m.mov");
    ASSERT_EQ(images.size(), 2u);
    auto i1 = catalog->addFile(PhotoMediaType::image, images[0]).value_or("");
    ASSERT_TRUE(catalog->addFile(PhotoMediaType::video, movie).ok());
    auto i2 = catalog->addFile(PhotoMediaType::image, images[1]).value_or("");
    auto library = PhotoLibrary::make(location);

    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);
    auto picker = makeGtkPhotoPicker();
    PhotoPickerConfiguration configuration;
    configuration.library = library;
    configuration.assets = entries(*catalog);

    std::optional<std::vector<PhotoPickerResult>> got;
    ASSERT_TRUE(picker->present(presenter, configuration, [&](auto r) { got = std::move(r); }));
    EXPECT_TRUE(presenter.isPresenting());
    // One presentation at a time.
    EXPECT_FALSE(picker->present(presenter, configuration, [](auto) { FAIL(); }));
    GtkWidget* window = pickerWindow();
    ASSERT_TRUE(window);
    GtkWidget* grid = flowBox(window);
    ASSERT_TRUE(grid);
    ASSERT_EQ(cells(grid), 3);
    // Ticked out of order: the answer keeps the grid's order.
    gtk_flow_box_select_child(GTK_FLOW_BOX(grid),
                              gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), 2));
    gtk_flow_box_select_child(GTK_FLOW_BOX(grid),
                              gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), 0));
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
    ASSERT_EQ(cells(flowBox(window)), 1);
    gtk_flow_box_select_child(GTK_FLOW_BOX(flowBox(window)),
                              gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(flowBox(window)), 0));
    g_signal_emit_by_name(named(window, "lumo-picker-cancel"), "clicked");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(presenter.isPresenting());

    // Closing the window cancels too.
    got.reset();
    ASSERT_TRUE(picker->present(presenter, configuration, [&](auto r) { got = std::move(r); }));
    gtk_window_close(GTK_WINDOW(pickerWindow()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(presenter.isPresenting());
    gtk_window_destroy(parent);
}

// The picker offers the assets it is given (read beforehand on a worker), not what the library
// would answer on the main thread (here none: access unknown).
TEST(GtkPhotoPicker, OffersTheGivenAssetsWithoutReadingTheLibrary) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    auto work = test::makeTempDir("src");
    auto location = test::freshLocation();
    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    auto images = test::makeImages(work, 2, "given");
    auto movie = test::makeMovie(work, "given.mov");
    ASSERT_EQ(images.size(), 2u);
    std::vector<PhotoAssetEntry> given;
    for (auto [type, file] :
         {std::pair{PhotoMediaType::image, images[0]}, std::pair{PhotoMediaType::video, movie},
          std::pair{PhotoMediaType::image, images[1]}}) {
        auto added = catalog->addFile(type, file);
        ASSERT_TRUE(added.ok()) << added.error();
        auto asset = catalog->asset(*added);
        ASSERT_TRUE(asset);
        given.push_back({*asset, catalog->resources(*added)});
    }
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);
    PhotoPickerConfiguration configuration;
    configuration.library = PhotoLibrary::make(location);
    configuration.filter = PhotoPickerConfiguration::images;
    configuration.assets = given;
    std::optional<std::vector<PhotoPickerResult>> got;
    auto picker = makeGtkPhotoPicker();
    ASSERT_TRUE(picker->present(presenter, configuration, [&](auto r) { got = std::move(r); }));
    GtkWidget* window = pickerWindow();
    ASSERT_TRUE(window);
    GtkWidget* grid = flowBox(window);
    ASSERT_EQ(cells(grid), 2);
    for (int i : {1, 0}) {
        gtk_flow_box_select_child(GTK_FLOW_BOX(grid),
                                  gtk_flow_box_get_child_at_index(GTK_FLOW_BOX(grid), i));
    }
    g_signal_emit_by_name(named(window, "lumo-picker-add"), "clicked");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].assetIdentifier, given[0].asset.localIdentifier);
    EXPECT_EQ((*got)[1].assetIdentifier, given[2].asset.localIdentifier);
    gtk_window_destroy(parent);
}

void collectPictures(GtkWidget* root, std::vector<GtkPicture*>& out) {
    if (GTK_IS_PICTURE(root)) {
        out.push_back(GTK_PICTURE(root));
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        collectPictures(c, out);
    }
}

TEST(GtkPhotoPicker, ThumbnailsAreDecodedOffTheMainThread) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    auto work = test::makeTempDir("src");
    auto location = test::freshLocation();
    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    auto images = test::makeImages(work, 3, "t", "1600x1200");
    ASSERT_EQ(images.size(), 3u);
    for (const auto& image : images) {
        ASSERT_TRUE(catalog->addFile(PhotoMediaType::image, image).ok());
    }

    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);
    PhotoPickerConfiguration configuration;
    configuration.library = PhotoLibrary::make(location);
    configuration.assets = entries(*catalog);
    auto picker = makeGtkPhotoPicker();
    ASSERT_TRUE(picker->present(presenter, configuration, [](auto) {}));
    GtkWidget* window = pickerWindow();
    ASSERT_TRUE(window);
    std::vector<GtkPicture*> pictures;
    collectPictures(window, pictures);
    ASSERT_EQ(pictures.size(), 3u);
    // The window is up before any photo has been decoded: that happens on the worker pool.
    for (auto* picture : pictures) {
        EXPECT_EQ(gtk_picture_get_paintable(picture), nullptr);
    }
    // Each thumbnail arrives on the main loop, reduced, in the photo's proportions.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return std::all_of(pictures.begin(), pictures.end(),
                           [](GtkPicture* p) { return gtk_picture_get_paintable(p) != nullptr; });
    }));
    for (auto* picture : pictures) {
        GdkPaintable* shown = gtk_picture_get_paintable(picture);
        int w = gdk_paintable_get_intrinsic_width(shown);
        int h = gdk_paintable_get_intrinsic_height(shown);
        EXPECT_LT(w, 1600);
        EXPECT_EQ(w * 3, h * 4) << w << "x" << h;
    }
    gtk_window_close(GTK_WINDOW(window));
    gtk_window_destroy(parent);
}

GtkWidget* fileChooser() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        g_object_unref(w);
        if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
            return w;
        }
    }
    return nullptr;
}

TEST(GtkDocumentPicker, HandsOverCopiesInTheInboxOrNothing) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    auto work = test::makeTempDir("outside");
    auto original = work / "clip.mov";
    ASSERT_TRUE(Files::writeAtomically(original, std::string(70000, 'c')));
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    gtk_window_present(parent);
    GtkPresenter presenter(parent);
    auto picker = makeGtkDocumentPicker();

    std::optional<std::vector<std::filesystem::path>> got;
    ASSERT_TRUE(picker->present(presenter, {}, [&](auto urls) { got = std::move(urls); }));
    EXPECT_TRUE(presenter.isPresenting());
    GtkWidget* dialog = fileChooser();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    GFile* file = g_file_new_for_path(original.c_str());
    ASSERT_TRUE(gtk_file_chooser_set_file(GTK_FILE_CHOOSER(dialog), file, nullptr));
    g_object_unref(file);
    // The chooser selects the file once it has read the folder.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        GFile* selected = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        if (selected) {
            g_object_unref(selected);
        }
        return selected != nullptr;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(presenter.isPresenting());
    ASSERT_EQ(got->size(), 1u);
    const auto& copy = (*got)[0];
    EXPECT_EQ(copy.filename(), "clip.mov");
    EXPECT_EQ(copy.parent_path().parent_path(), DocumentInbox::folder());
    EXPECT_EQ(Sha256::hexOfFile(copy), Sha256::hexOfFile(original));

    // Cancelled: nothing is called.
    got.reset();
    ASSERT_TRUE(picker->present(presenter, {}, [&](auto urls) { got = std::move(urls); }));
    gtk_dialog_response(GTK_DIALOG(fileChooser()), GTK_RESPONSE_CANCEL);
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);
    EXPECT_FALSE(presenter.isPresenting());
    gtk_window_destroy(parent);
}

} // namespace
} // namespace lumo
