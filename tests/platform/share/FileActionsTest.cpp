// The GTK side of what a person answers: a saved file's actions, on a real display (Xvfb in the
// test run), with the desktop's file manager played by a D-Bus service here.
#include "TestSupport.h"

#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Sha256.h"
#include "platform/share/FileActions.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <functional>
#include <optional>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GTK is initialised on the first call and the answer kept in the static, so the fixture and the
// tests agree on whether there is a display.
bool displayReady() {
    static bool ready = gtk_init_check();
    return ready;
}

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper function
// it would leave the test body running. The fixture's SetUp only returns early without a display,
// so a test that uses the fixture needs this as its first line.
#define NEED_DISPLAY()                                                                             \
    if (!displayReady()) {                                                                         \
        GTEST_SKIP() << "no display";                                                              \
    }

// Whether the window is still open (it is destroyed when the panel closes).
struct Watch {
    bool destroyed = false;
    // The signal keeps the address of destroyed, so a Watch has to stay where it is for as long as
    // the window can still be destroyed.
    explicit Watch(GtkWindow* w) {
        g_signal_connect(w, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer d) { *static_cast<bool*>(d) = true; }),
                         &destroyed);
    }
};

// org.freedesktop.FileManager1 on the session bus, recording ShowItems calls.
class FakeFileManager {
public:
    // Without a session bus the constructor stops here with bus_ null: available() is then false,
    // and the destructor has nothing to undo.
    FakeFileManager() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus_) {
            return;
        }
        static const char* xml = "<node><interface name='org.freedesktop.FileManager1'>"
                                 "<method name='ShowItems'><arg type='as' direction='in'/>"
                                 "<arg type='s' direction='in'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                if (g_strcmp0(method, "ShowItems") == 0) {
                    GVariantIter* iter = nullptr;
                    const char* startup = nullptr;
                    // The iterator is allocated by this call and freed below; the strings are
                    // borrowed from parameters, and shown keeps its own copies.
                    g_variant_get(parameters, "(as&s)", &iter, &startup);
                    const char* uri = nullptr;
                    while (g_variant_iter_next(iter, "&s", &uri)) {
                        static_cast<FakeFileManager*>(self)->shown.push_back(uri);
                    }
                    g_variant_iter_free(iter);
                }
                // An empty reply ends the call; without one the caller would wait until its
                // timeout.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so whoever finds the name on the
        // bus also finds the object behind it.
        registration_ =
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(info);
        // Ownership arrives later, through the main loop. If another process already holds the
        // name, this request queues behind it and owned stays false.
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const char*, gpointer self) {
                static_cast<FakeFileManager*>(self)->owned = true;
            },
            nullptr, this, nullptr);
    }
    // The callbacks carry this as their data, so the name and the object are withdrawn before the
    // members go.
    ~FakeFileManager() {
        if (bus_) {
            g_bus_unown_name(owner_);
            g_dbus_connection_unregister_object(bus_, registration_);
            g_object_unref(bus_);
        }
    }
    bool available() const { return bus_ != nullptr; }
    bool owned = false;
    std::vector<std::string> shown;

private:
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
};

class FileActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!displayReady()) {
            return;
        }
        // The space in the name is deliberate: it has to be escaped in a URI, which the file
        // manager test checks.
        file = test::makeTempDir("saved") / "photo 1.png";
        ASSERT_TRUE(Files::writeAtomically(file, "picture bytes"));
        parent = GTK_WINDOW(gtk_window_new());
        gtk_window_present(parent);
    }
    void TearDown() override {
        // Null when there was no display or when SetUp stopped at its assertion before making the
        // window.
        if (parent) {
            gtk_window_destroy(parent);
        }
    }
    fs::path file;
    GtkWindow* parent = nullptr;
};

TEST_F(FileActionsTest, OpenWithOffersTheApplicationsModalOverTheShellWindow) {
    NEED_DISPLAY();
    GtkWindow* chooser = FileActions::openWithChooser(parent, file);
    ASSERT_TRUE(chooser);
    EXPECT_TRUE(gtk_window_get_modal(chooser));
    EXPECT_EQ(gtk_window_get_transient_for(chooser), parent);
    Watch watch(chooser);
    gtk_window_present(chooser);
    // Cancelled, it goes and opens nothing.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    // Waits on the flag set by the destroy signal, not on the chooser pointer, which may no longer
    // be valid by now.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return watch.destroyed; }, 5s));
}

TEST_F(FileActionsTest, ShowInFileManagerAsksTheDesktopToSelectTheFile) {
    NEED_DISPLAY();
    FakeFileManager manager;
    if (!manager.available()) {
        GTEST_SKIP() << "no session bus";
    }
    // The request must not go out before the fake owns the name, or it would not reach it.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager.owned; }, 5s));
    FileActions::showInFileManager(file);
    // The fake is served by this same main loop, so the call is recorded only while the loop runs.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !manager.shown.empty(); }, 10s));
    GFile* g = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(g);
    EXPECT_EQ(manager.shown, std::vector<std::string>{uri});
    // Checks the escaping independently of GIO's own answer above: "photo 1.png" has to arrive as
    // "photo%201.png".
    EXPECT_NE(manager.shown[0].find("photo%201.png"), std::string::npos);
    g_free(uri);
    g_object_unref(g);
}

TEST(FileActionsCopy, SaveCopyWritesTheWholeFileAndReplacesOnlyWhenComplete) {
    fs::path dir = test::makeTempDir("copy");
    // Three MiB whose bytes run 3, 10, 17 and so on, repeating every 256, so a short or shifted
    // copy changes the hash.
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    ASSERT_TRUE(Files::writeAtomically(dir / "source.bin", bytes));
    EXPECT_TRUE(FileActions::saveCopy(dir / "source.bin", dir / "copy.bin"));
    EXPECT_EQ(Sha256::hexOfFile(dir / "copy.bin"), Sha256::hex(bytes));

    ASSERT_TRUE(Files::writeAtomically(dir / "existing.bin", "older"));
    EXPECT_TRUE(FileActions::saveCopy(dir / "source.bin", dir / "existing.bin"));
    EXPECT_EQ(Sha256::hexOfFile(dir / "existing.bin"), Sha256::hex(bytes));

    // Onto itself: nothing to do, nothing lost.
    EXPECT_TRUE(FileActions::saveCopy(dir / "source.bin", dir / "source.bin"));
    EXPECT_EQ(Sha256::hexOfFile(dir / "source.bin"), Sha256::hex(bytes));

    // A source that cannot be read leaves the target as it was, and no stray file.
    ASSERT_TRUE(Files::writeAtomically(dir / "kept.bin", "kept"));
    // The target already exists here, so "kept" surviving shows that it is not emptied before the
    // source has been read.
    EXPECT_EQ(FileActions::saveCopy(dir / "missing.bin", dir / "kept.bin").kind(),
              ErrorKind::notFound);
    EXPECT_EQ(Files::read(dir / "kept.bin"), "kept");
    // Four entries are source.bin, copy.bin, existing.bin and kept.bin; a temporary file left by
    // any of the copies would make five.
    std::size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(entries, 4u);
}

TEST(FileActionsCopy, ACopyInTheBackgroundAnswersOnTheMainThreadWithItsOutcome) {
    fs::path dir = test::makeTempDir("copy");
    std::string bytes(2 << 20, 'c');
    ASSERT_TRUE(Files::writeAtomically(dir / "source.bin", bytes));
    // Empty means not answered yet, which a Result alone could not tell from a failure.
    std::optional<Result<>> copied;
    bool onMain = false;
    FileActions::copyInBackground(dir / "source.bin", dir / "copy.bin", [&](Result<> r) {
        onMain = MainQueue::isMainThread();
        copied = std::move(r);
    });
    // The main loop has not run since the request, so an answer here would mean the callback was
    // called from inside copyInBackground.
    EXPECT_FALSE(copied) << "answered before the copy was made on the pool";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return copied.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(copied->ok()) << copied->error();
    EXPECT_EQ(Sha256::hexOfFile(dir / "copy.bin"), Sha256::hex(bytes));

    // Emptied so that the next wait cannot end at once on the first copy's answer.
    copied.reset();
    // Both the source and the target's folder are missing; the error has to be notFound and its
    // text has to name the target, copy.bin.
    FileActions::copyInBackground(dir / "missing.bin", dir / "no" / "copy.bin",
                                  [&](Result<> r) { copied = std::move(r); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return copied.has_value(); }));
    EXPECT_FALSE(copied->ok());
    EXPECT_EQ(copied->kind(), ErrorKind::notFound);
    EXPECT_NE(copied->error().find("copy.bin"), std::string::npos) << copied->error();
}

} // namespace
} // namespace lumo
