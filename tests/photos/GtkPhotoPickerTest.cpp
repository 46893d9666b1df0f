// The people's photo picker on a real display: the grid offers what the filter allows with its
// marks, answers with the picked assets in grid order (the Add button, Enter), cancels (the button,
// Escape, closing), takes thumbnails from and into the shared thumbnail cache, follows the library
// while it is open, and hands over to the file chooser or adds a folder.
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "photos/PhotoLibrary.h"
#include "photos/PhotoPicker.h"
#include "photos/PhotoThumbnail.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Sha256.h"
#include "platform/ui/DocumentPicker.h"
#include "platform/ui/GtkPresenter.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper it
// would leave only the helper, and the test would go on without a display.
#define NEED_DISPLAY()                                                                             \
    if (!gtk_init_check()) {                                                                       \
        GTEST_SKIP() << "no display";                                                              \
    }

// Searches depth first, starting with root itself, and returns the first match or null. Hidden
// widgets are found too, so tests check visibility separately. The caller gets no reference of its
// own.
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

// Matches are appended in tree order and out is not cleared, so a caller that polls has to empty
// it before each turn. The search also goes on below a match.
void allNamed(GtkWidget* root, const char* name, std::vector<GtkWidget*>& out) {
    if (g_strcmp0(gtk_widget_get_name(root), name) == 0) {
        out.push_back(root);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        allNamed(c, name, out);
    }
}

GtkWidget* toplevelNamed(const char* name) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        // The list model hands out a new reference for each item. It can be dropped at once
        // because GTK keeps its own on a toplevel until the window is destroyed.
        g_object_unref(w);
        if (g_strcmp0(gtk_widget_get_name(w), name) == 0) {
            return w;
        }
    }
    return nullptr;
}

// Null means that no picker is up, which the tests use to check that it has closed.
GtkWidget* pickerWindow() {
    return toplevelNamed("lumo-photo-picker");
}

// Positions in this model count only what the filter lets through, so they match indexes into
// configuration.assets only while nothing is filtered out.
GtkSelectionModel* selectionOf(GtkWidget* window) {
    return gtk_grid_view_get_model(GTK_GRID_VIEW(named(window, "lumo-photo-grid")));
}

// Counts the items of the model and not the cells, which the grid makes later when it is laid out.
guint offeredCount(GtkWidget* window) {
    return g_list_model_get_n_items(G_LIST_MODEL(selectionOf(window)));
}

// Presses Escape as the window's shortcut would.
void pressEscape(GtkWidget* window) {
    // The observed list and each item taken from it come with a reference that has to be given
    // back. Those references also keep the controller and the shortcut alive if the action closes
    // the window in the middle of the loop.
    GListModel* controllers = gtk_widget_observe_controllers(window);
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        auto* c = G_OBJECT(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(c)) {
            // The action of the first shortcut in each shortcut controller is run directly, so no
            // key event or keyboard focus is needed. A shortcut added ahead of Escape in the same
            // controller would be run in its place.
            auto* shortcut = GTK_SHORTCUT(g_list_model_get_item(G_LIST_MODEL(c), 0));
            gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut),
                                         GTK_SHORTCUT_ACTION_EXCLUSIVE, window, nullptr);
            g_object_unref(shortcut);
        }
        g_object_unref(c);
    }
    g_object_unref(controllers);
}

// What the shell reads for the picker on a worker beforehand.
std::vector<PhotoAssetEntry> entries(PhotoCatalog& catalog) {
    return catalog.entries();
}

// Holds what one or more rounds of picking need: a parent window on screen, the presenter on it
// and the picker. Rounds can follow each other on one object as long as each is closed before the
// next present().
struct Picking {
    // GTK keeps toplevel windows alive by itself, so the destructor has to destroy this one
    // explicitly.
    GtkWindow* parent = GTK_WINDOW(gtk_window_new());
    std::unique_ptr<GtkPresenter> presenter;
    std::shared_ptr<PhotoPicker> picker = makeGtkPhotoPicker();
    // Unset means no answer has come, and an empty list means the picker was cancelled. The tests
    // rely on that difference.
    std::optional<std::vector<PhotoPickerResult>> got;
    Picking() {
        gtk_window_present(parent);
        presenter = std::make_unique<GtkPresenter>(parent);
    }
    ~Picking() { gtk_window_destroy(parent); }
    // The window, once its grid has been filled (a turn of the main loop after it went up).
    GtkWidget* present(const PhotoPickerConfiguration& configuration) {
        // Without this the answer of an earlier round could pass for the answer of this one.
        got.reset();
        EXPECT_TRUE(picker->present(*presenter, configuration, [this](auto r) { got = r; }));
        GtkWidget* window = pickerWindow();
        // An empty library never offers an item, so the visible empty notice also ends the wait.
        EXPECT_TRUE(test::runMainLoopUntil([&] {
            return offeredCount(window) > 0 ||
                   gtk_widget_get_visible(named(window, "lumo-picker-empty"));
        }));
        return window;
    }
    // An unanswered and a cancelled round both give an empty list here, so tests that care look at
    // got as well. A result without an identifier shows as "?" and thus fails a comparison with
    // real ones.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& r : got.value_or(std::vector<PhotoPickerResult>{})) {
            out.push_back(r.assetIdentifier.value_or("?"));
        }
        return out;
    }
};

class GtkPhotoPickerTest : public ::testing::Test {
protected:
    // Each test gets a catalog at a fresh location, apart from the folder its source files are
    // made in. If opening fails, the assertion keeps the test body from running with a null
    // catalog.
    void SetUp() override {
        work = test::makeTempDir("src");
        location = test::freshLocation();
        auto opened = PhotoCatalog::open(location);
        ASSERT_TRUE(opened) << opened.error();
        catalog = std::move(opened).value();
    }
    // A failure is recorded but does not stop the test, and the identifier is then empty.
    std::string add(PhotoMediaType type, const fs::path& file) {
        auto added = catalog->addFile(type, file);
        EXPECT_TRUE(added) << added.error();
        return added.value_or("");
    }
    fs::path work;
    PhotoCatalog::Location location;
    std::unique_ptr<PhotoCatalog> catalog;
};

TEST_F(GtkPhotoPickerTest, AnswersWithThePickedAssetsInGridOrderOrNothing) {
    NEED_DISPLAY();
    auto images = test::makeImages(work, 2, "g");
    auto movie = test::makeMovie(work, "m.mov");
    ASSERT_EQ(images.size(), 2u);
    add(PhotoMediaType::image, images[0]);
    add(PhotoMediaType::video, movie);
    add(PhotoMediaType::image, images[1]);
    PhotoPickerConfiguration configuration;
    configuration.assets = entries(*catalog);
    ASSERT_EQ(configuration.assets.size(), 3u);
    // Reads the expected identifiers from the same list the picker was given, so the checks hold
    // whatever order the catalog returns.
    auto id = [&](int i) { return configuration.assets[i].asset.localIdentifier; };

    Picking p;
    GtkWidget* window = p.present(configuration);
    ASSERT_TRUE(window);
    EXPECT_TRUE(p.presenter->isPresenting());
    // One presentation at a time.
    EXPECT_FALSE(p.picker->present(*p.presenter, configuration, [](auto) { FAIL(); }));
    ASSERT_EQ(offeredCount(window), 3u);
    // Picked out of order: the answer keeps the grid's order.
    gtk_selection_model_select_item(selectionOf(window), 2, FALSE);
    // FALSE keeps what is already selected. TRUE would drop position 2 and leave only position 0.
    gtk_selection_model_select_item(selectionOf(window), 0, FALSE);
    g_signal_emit_by_name(named(window, "lumo-picker-add"), "clicked");
    ASSERT_TRUE(p.got);
    EXPECT_EQ(p.ids(), (std::vector<std::string>{id(0), id(2)}));
    EXPECT_FALSE(p.presenter->isPresenting());

    // Enter on a photo with nothing picked adds that one; with some picked, those.
    window = p.present(configuration);
    // The signal carries the position of the activated item. Nothing is selected, so position 1
    // alone is the answer.
    g_signal_emit_by_name(named(window, "lumo-photo-grid"), "activate", 1u);
    EXPECT_EQ(p.ids(), (std::vector<std::string>{id(1)}));
    window = p.present(configuration);
    gtk_selection_model_select_item(selectionOf(window), 2, FALSE);
    // Position 0 is activated while 2 is selected. The selection wins, and the activated photo is
    // not added to it.
    g_signal_emit_by_name(named(window, "lumo-photo-grid"), "activate", 0u);
    EXPECT_EQ(p.ids(), (std::vector<std::string>{id(2)}));

    // Videos only; cancelled with the button, with Escape, by closing.
    configuration.filter = PhotoPickerConfiguration::videos;
    window = p.present(configuration);
    ASSERT_EQ(offeredCount(window), 1u);
    // Something is selected before cancelling, so an empty answer shows that the selection was
    // dropped.
    gtk_selection_model_select_item(selectionOf(window), 0, FALSE);
    g_signal_emit_by_name(named(window, "lumo-picker-cancel"), "clicked");
    ASSERT_TRUE(p.got);
    EXPECT_TRUE(p.got->empty());
    window = p.present(configuration);
    pressEscape(window);
    // present() has cleared got, so a value here can only come from this round's Escape.
    ASSERT_TRUE(p.got);
    EXPECT_TRUE(p.got->empty());
    window = p.present(configuration);
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(p.got);
    EXPECT_TRUE(p.got->empty());
    EXPECT_FALSE(pickerWindow());
    // Without a way to open files there is no such button.
    EXPECT_FALSE(named(p.present(configuration), "lumo-picker-open-files"));
    // The round opened inside the check above is still up and is closed before its parent goes.
    gtk_window_close(GTK_WINDOW(pickerWindow()));
}

TEST_F(GtkPhotoPickerTest, CellsShowLiveAndDurationMarksAndThumbnailsMadeOnThePool) {
    NEED_DISPLAY();
    // Still and clip carry the same identifier and are added as one asset, so the four files make
    // three cells.
    const std::string liveId = "4D2A9C1E-6B3F-4E8A-9D17-5C0B2E4F6A81";
    auto still = test::makeStillWithIdentifier(work, "IMG_1.HEIC", liveId);
    auto clip = test::makeLiveMovie(work, "IMG_1.MOV", liveId);
    auto movie = test::makeMovie(work, "walk.mov");
    auto images = test::makeImages(work, 1, "big", "1600x1200");
    ASSERT_TRUE(catalog->addAsset(
        {{PhotoResourceType::photo, still, {}}, {PhotoResourceType::pairedVideo, clip, {}}}));
    add(PhotoMediaType::video, movie);
    add(PhotoMediaType::image, images[0]);
    PhotoPickerConfiguration configuration;
    configuration.assets = entries(*catalog);
    Picking p;
    GtkWidget* window = p.present(configuration);
    // The cells are made as the grid is laid out; their thumbnails come from the pool later.
    std::vector<GtkWidget*> pictures;
    // The list is emptied on every turn because allNamed only appends; otherwise the same widgets
    // would be counted again.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        pictures.clear();
        allNamed(window, "lumo-thumbnail", pictures);
        return pictures.size() == 3;
    }));
    std::map<std::string, GtkWidget*> cellByName;
    std::vector<GtkWidget*> cells;
    allNamed(window, "lumo-photo-cell", cells);
    for (GtkWidget* cell : cells) {
        // Cells are looked up by their label, so the checks do not depend on the order of the
        // grid. The size check below makes sure that no two labels fell together.
        cellByName[gtk_label_get_text(GTK_LABEL(named(cell, "lumo-name")))] = cell;
    }
    ASSERT_EQ(cellByName.size(), 3u);
    // The label has the extension in lower case although the source file is IMG_1.HEIC.
    GtkWidget* live = cellByName.at("IMG_1.heic");
    EXPECT_TRUE(gtk_widget_get_visible(named(live, "lumo-live-badge")));
    // A Live Photo has a movie inside, but it counts as a photo and shows no duration.
    EXPECT_FALSE(gtk_widget_get_visible(named(live, "lumo-duration")));
    GtkWidget* video = cellByName.at("walk.mov");
    EXPECT_FALSE(gtk_widget_get_visible(named(video, "lumo-live-badge")));
    EXPECT_TRUE(gtk_widget_get_visible(named(video, "lumo-duration")));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(named(video, "lumo-duration"))), "0:01");
    EXPECT_FALSE(gtk_widget_get_visible(named(cellByName.at("big01.png"), "lumo-live-badge")));

    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            return std::all_of(pictures.begin(), pictures.end(), [](GtkWidget* w) {
                return gtk_picture_get_paintable(GTK_PICTURE(w)) != nullptr;
            });
        },
        30s));
    // A large photo comes reduced, in its proportions; the movie shows its first picture.
    GdkPaintable* big =
        gtk_picture_get_paintable(GTK_PICTURE(named(cellByName.at("big01.png"), "lumo-thumbnail")));
    // The longer side is brought to 128, a factor of 128 / 1600 = 0.08, which makes the height
    // 1200 * 0.08 = 96.
    EXPECT_EQ(gdk_paintable_get_intrinsic_width(big), 128);
    EXPECT_EQ(gdk_paintable_get_intrinsic_height(big), 96);
    GdkPaintable* frame = gtk_picture_get_paintable(GTK_PICTURE(named(video, "lumo-thumbnail")));
    EXPECT_EQ(gdk_paintable_get_intrinsic_width(frame), 128);
    gtk_window_close(GTK_WINDOW(window));
}

// The thumbnail cache is the desktop's: what a file manager put there is shown, what Lumo makes is
// put there under the cache's own rules, and a thumbnail of an older version of a file is not
// shown.
TEST_F(GtkPhotoPickerTest, ThumbnailsComeFromAndGoIntoTheSharedCache) {
    NEED_DISPLAY();
    auto images = test::makeImages(work, 3, "c", "320x240");
    add(PhotoMediaType::image, images[0]);
    add(PhotoMediaType::image, images[1]);
    add(PhotoMediaType::image, images[2]);
    // The thumbnails belong to the files in the library's folder and not to the sources in work,
    // so cache paths, URIs and times are all taken from these.
    auto stored = [&](const std::string& name) { return location.folder / name; };
    // "A file manager" made the thumbnails of the first two: a green 7x5 one and, for the
    // second, one of an earlier version of the file.
    auto cacheFor = [&](const fs::path& file, const std::string& mtime) {
        GdkPixbuf* green = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 7, 5);
        gdk_pixbuf_fill(green, 0x00ff00ff);
        fs::path png = PhotoThumbnail::cachePath(file, PhotoThumbnail::Size::normal);
        fs::create_directories(png.parent_path());
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        ASSERT_TRUE(gdk_pixbuf_save(green, png.c_str(), "png", nullptr, "tEXt::Thumb::URI", uri,
                                    "tEXt::Thumb::MTime", mtime.c_str(), nullptr));
        g_free(uri);
        g_object_unref(green);
    };
    struct stat st;
    ASSERT_EQ(::stat(stored("c01.png").c_str(), &st), 0);
    // The first thumbnail carries the real modification time of its file and so is current. The
    // second gets a time that does not match, which makes it stale.
    cacheFor(stored("c01.png"), std::to_string(st.st_mtime));
    cacheFor(stored("c02.png"), "12345");

    PhotoPickerConfiguration configuration;
    configuration.assets = entries(*catalog);
    Picking p;
    GtkWidget* window = p.present(configuration);
    std::map<std::string, GtkWidget*> pictureByName;
    // Cells are collected anew on each turn, since a grid view may reuse a cell for another item.
    // Name and picture are read together, and only cells that already have a thumbnail count.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            std::vector<GtkWidget*> cells;
            allNamed(window, "lumo-photo-cell", cells);
            pictureByName.clear();
            for (GtkWidget* cell : cells) {
                GtkWidget* picture = named(cell, "lumo-thumbnail");
                if (gtk_picture_get_paintable(GTK_PICTURE(picture))) {
                    pictureByName[gtk_label_get_text(GTK_LABEL(named(cell, "lumo-name")))] =
                        picture;
                }
            }
            return pictureByName.size() == 3;
        },
        30s));
    // The width tells where a thumbnail came from: 7 can only be the prepared one, while 128 is
    // one made from the 320x240 photo.
    auto width = [&](const char* name) {
        return gdk_paintable_get_intrinsic_width(
            gtk_picture_get_paintable(GTK_PICTURE(pictureByName.at(name))));
    };
    EXPECT_EQ(width("c01.png"), 7) << "the cache's thumbnail is shown";
    EXPECT_EQ(width("c02.png"), 128) << "a thumbnail of another version is not";
    EXPECT_EQ(width("c03.png"), 128);
    gtk_window_close(GTK_WINDOW(window));

    // What Lumo made is in the cache as the thumbnail rules want it, as exiftool reads it.
    for (const char* name : {"c02.png", "c03.png"}) {
        fs::path png = PhotoThumbnail::cachePath(stored(name), PhotoThumbnail::Size::normal);
        ASSERT_TRUE(fs::exists(png)) << name;
        // Only the owner may read and write the thumbnail. The mask leaves out bits beyond the
        // ordinary permissions.
        EXPECT_EQ(fs::status(png).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        auto tags = test::runCommand({"exiftool", "-j", "-PNG:all", png.string()});
        ASSERT_EQ(tags.exitCode, 0) << tags.err;
        // exiftool answers with an array holding one object per file, so the single file is
        // element 0.
        auto json = JsonValue::parse(tags.out)[0];
        gchar* uri = g_filename_to_uri(stored(name).c_str(), nullptr, nullptr);
        EXPECT_EQ(json.value("ThumbURI", ""), uri) << tags.out;
        g_free(uri);
        // st still holds the times of another file from before, so it has to be read again for
        // each name.
        ASSERT_EQ(::stat(stored(name).c_str(), &st), 0);
        // exiftool writes a value made of digits as a JSON number. dump() turns it back into text
        // without quotes, ready to compare with the number from stat.
        EXPECT_EQ(json.value("ThumbMTime", JsonValue()).dump(), std::to_string(st.st_mtime))
            << tags.out;
        EXPECT_EQ(json.value("ImageWidth", 0), 128);
        // 240 * 128 / 320 = 96.
        EXPECT_EQ(json.value("ImageHeight", 0), 96);
    }
    // Going up twice from the PNG leads past the folder for the size to the one that holds it,
    // which must be open to the owner alone.
    EXPECT_EQ(fs::status(PhotoThumbnail::cachePath(stored("c03.png"), PhotoThumbnail::Size::normal)
                             .parent_path()
                             .parent_path())
                      .permissions() &
                  fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(GtkPhotoPickerTest, FollowsTheLibraryAndOpensFilesOrAddsAFolder) {
    NEED_DISPLAY();
    // The library works on the same location as the fixture's catalog, which is why the catalog
    // can be asked at the end what the library has indexed.
    auto library = PhotoLibrary::make(location);
    library->startIndexing();
    bool indexed = false;
    library->whenIndexed([&] { indexed = true; });
    // The first indexing has to be over before the picker opens. Otherwise the photos copied in
    // later could be found by that first pass and would not show that the open grid follows
    // changes.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return indexed; }));
    auto images = test::makeImages(work, 3, "f");
    PhotoPickerConfiguration configuration;
    // The picker gets the library itself here and no list of assets, so it can take up what is
    // added while it is open.
    configuration.library = library;
    int opened = 0;
    configuration.openFiles = [&] { ++opened; };
    Picking p;
    GtkWidget* window = p.present(configuration);
    EXPECT_EQ(offeredCount(window), 0u);

    // A photo that turns up in the pictures folder joins the open grid.
    fs::copy_file(images[0], location.pictures / "arrived.png");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return offeredCount(window) == 1; }, 20s));

    // A folder added in the picker is indexed, and its photos join too.
    fs::path elsewhere = test::makeTempDir("elsewhere");
    fs::copy_file(images[1], elsewhere / "far1.png");
    fs::copy_file(images[2], elsewhere / "far2.png");
    // The folder chooser may come up only after the click has returned, so it is polled for and
    // recognised by its type.
    g_signal_emit_by_name(named(window, "lumo-picker-add-folder"), "clicked");
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
            g_object_unref(w);
            if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
                chooser = w;
            }
        }
        return chooser != nullptr;
    }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    GFile* folder = g_file_new_for_path(elsewhere.c_str());
    ASSERT_TRUE(gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), folder, nullptr));
    // The chooser selects the folder once it has read its parent.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        // Each call returns a new reference or null. The comparison with the wanted folder matters
        // because the chooser may name another one until it has caught up.
        GFile* selected = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
        bool same = selected && g_file_equal(selected, folder);
        if (selected) {
            g_object_unref(selected);
        }
        return same;
    }));
    g_object_unref(folder);
    // The response is sent only once the selection is right, as accepting earlier could add a
    // different folder or none.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // One photo from the pictures folder and two from the added one make three.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return offeredCount(window) == 3; }, 20s));
    ASSERT_TRUE(catalog->indexedFolders().size() >= 2);

    // "Open files…" closes the picker without an answer and hands over to the file chooser.
    g_signal_emit_by_name(named(window, "lumo-picker-open-files"), "clicked");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return opened == 1; }));
    // Got stays unset, unlike after a cancel, which answers with an empty list.
    EXPECT_FALSE(p.got);
    EXPECT_FALSE(pickerWindow());
    EXPECT_FALSE(p.presenter->isPresenting());
}

// Returns the first file chooser dialog among the toplevels, or null. The tests have only one open
// at a time, so the first is the right one.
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
    // The dialog is already among the toplevels when present() returns, so there is nothing to
    // wait for.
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
        // The reference has been given back by now; the pointer is only compared with null and not
        // followed.
        return selected != nullptr;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The answer may come some time after the response, so the main loop runs until it is there.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(presenter.isPresenting());
    ASSERT_EQ(got->size(), 1u);
    const auto& copy = (*got)[0];
    EXPECT_EQ(copy.filename(), "clip.mov");
    // The copy lies in a folder of its own inside the inbox, so it can keep the name of the
    // original.
    EXPECT_EQ(copy.parent_path().parent_path(), DocumentInbox::folder());
    EXPECT_EQ(Sha256::hexOfFile(copy), Sha256::hexOfFile(original));

    // Cancelled: nothing is called.
    got.reset();
    ASSERT_TRUE(picker->present(presenter, {}, [&](auto urls) { got = std::move(urls); }));
    // The second present() has its own dialog, so it is looked up anew and the earlier pointer is
    // not used again.
    gtk_dialog_response(GTK_DIALOG(fileChooser()), GTK_RESPONSE_CANCEL);
    // There is no event to wait for when nothing should happen, so the loop runs for a moment to
    // let an unwanted call show itself. The photo picker differs here: it answers a cancel with an
    // empty list.
    test::runMainLoopFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);
    EXPECT_FALSE(presenter.isPresenting());
    gtk_window_destroy(parent);
}

} // namespace
} // namespace lumo
