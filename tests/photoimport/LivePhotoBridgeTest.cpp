// The bridge over a real library in a fresh folder, with the scripted presenter and pickers.
#include "photoimport/LivePhotoBridge.h"

#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "photoimport/ImportNaming.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Sha256.h"
#include "platform/ui/ScriptedPresenter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texts in the order evaluate received them. The target holds them through a shared pointer, so a
// copy of that pointer stays readable after the target is gone.
struct Scripts {
    std::vector<std::string> all;
};

// Runs no script. It notes the text and answers null on a later turn of the main queue, so a
// sender that waits for completions moves on only while the test runs the main loop.
class RecordingTarget : public ScriptTarget {
public:
    void evaluate(const std::string& script, Completion done) override {
        scripts->all.push_back(script);
        if (done) {
            MainQueue::async([done = std::move(done)] { done(JsonValue()); });
        }
    }
    std::shared_ptr<Scripts> scripts = std::make_shared<Scripts>();
};

// A file that cannot be hashed gives "missing", which equals no hex digest, so comparing it with a
// readable file fails as an ordinary expectation.
std::string digest(const fs::path& p) {
    return Sha256::hexOfFile(p).value_or("missing");
}

// Another connection holding the catalog's write lock, as another process adding photos does.
class CatalogWriter {
public:
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would take it only at the
    // first write. No busy timeout is set, so the lock must be free when this is constructed.
    explicit CatalogWriter(const fs::path& database) {
        EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~CatalogWriter() { release(); }
    // The null check lets a test release early and the destructor call this again. Nothing was
    // written, so the rollback only gives up the lock.
    void release() {
        if (db_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db_);
            db_ = nullptr;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// The bridge works on the library while the test adds photos through its own catalog connection to
// the same location. Answers go in through the scripted presenter, finished runs come back in
// runs, and the page's calls land in web.
class LivePhotoBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = test::makeTempDir("src");
        location = test::freshLocation();
        library = PhotoLibrary::make(location);
        presenter = std::make_shared<ScriptedPresenter>();
        presenter->onEvent = [this](const JsonValue& e) { events.push_back(e); };
        web = std::make_shared<RecordingTarget>();
        bridge = std::make_shared<LivePhotoBridge>(library, makeScriptedPhotoPicker(),
                                                   makeScriptedDocumentPicker());
        bridge->onRunFinished = [this](const std::vector<PickedItem>& items) {
            runs.push_back(items);
        };
        // A fatal failure in SetUp keeps the test body from running, so tests may use catalog
        // without checking it.
        auto opened = PhotoCatalog::open(location);
        ASSERT_TRUE(opened) << opened.error();
        catalog = std::move(opened).value();
    }

    // Presents and waits for the picker of that kind.
    bool presentAndWaitFor(const std::string& kind) {
        // Only events is emptied here. The wait looks at what the presenter shows now, so a picker
        // of the other kind does not satisfy it.
        events.clear();
        bridge->present(presenter, web);
        return test::runMainLoopUntil([&] {
            auto c = presenter->current();
            return c && (*c)["event"] == kind;
        });
    }

    // Needs a picker on screen. The count taken before the answer tells the new run from earlier
    // ones. An empty result stands both for a run without items and for a timeout, but the timeout
    // also fails the expectation.
    std::vector<PickedItem> pick(const JsonValue& answer) {
        std::size_t before = runs.size();
        EXPECT_TRUE(presenter->respond(answer));
        EXPECT_TRUE(test::runMainLoopUntil([&] { return runs.size() > before; }, 20s));
        return runs.size() > before ? runs.back() : std::vector<PickedItem>{};
    }

    // Returns the new asset's identifier, the value a photo picker answer carries.
    std::string add(PhotoMediaType type, const fs::path& file) {
        auto r = catalog->addFile(type, file);
        EXPECT_TRUE(r.ok()) << r.error();
        return *r;
    }

    fs::path work;
    PhotoCatalog::Location location;
    std::shared_ptr<PhotoLibrary> library;
    std::shared_ptr<ScriptedPresenter> presenter;
    std::shared_ptr<RecordingTarget> web;
    std::shared_ptr<LivePhotoBridge> bridge;
    std::unique_ptr<PhotoCatalog> catalog;
    std::vector<JsonValue> events;
    // One entry for each finished run, including runs that brought no items.
    std::vector<std::vector<PickedItem>> runs;
};

TEST_F(LivePhotoBridgeTest, NamesFollowTheResourcesAndFilesNeverCollide) {
    auto a = test::makeMovie(work, "a.mov");
    // This clip must differ in bytes from the first: the digests are compared as sets below, and
    // equal files would shrink both sets to one entry.
    auto b = work / "b.mov";
    ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                "-i", "testsrc=size=96x64:rate=10:duration=0.3", "-pix_fmt",
                                "yuv420p", "-c:v", "libx264", b.string()})
                  .exitCode,
              0);
    auto images = test::makeImages(work, 1, "shot");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(images.size(), 1u);
    std::string v1 = add(PhotoMediaType::video, a);
    std::string v2 = add(PhotoMediaType::video, b);
    // The resource name has no extension. The export is expected to gain ".jpg" and the matching
    // type while its bytes stay those of the source image.
    auto noExtension = catalog->addAsset({{PhotoResourceType::photo, images[0], "snapshot"}});
    ASSERT_TRUE(noExtension.ok()) << noExtension.error();

    ASSERT_TRUE(presentAndWaitFor("photoPicker"));
    auto items = pick({v1, v2, *noExtension});
    ASSERT_EQ(items.size(), 3u);
    std::map<std::string, std::vector<PickedItem>> byName;
    for (const auto& item : items) {
        byName[item.name].push_back(item);
        // Every export shares one folder, so items of the same name can only be kept apart by
        // their file names on disk.
        EXPECT_EQ(item.file.parent_path(), ImportNaming::exportFolder());
    }
    ASSERT_EQ(byName["snapshot.jpg"].size(), 1u);
    EXPECT_EQ(byName["snapshot.jpg"][0].mime, "image/jpeg");
    EXPECT_EQ(digest(byName["snapshot.jpg"][0].file), digest(images[0]));
    // Both videos carry the same "IMG_" name; their files differ and hold their own bytes.
    byName.erase("snapshot.jpg");
    ASSERT_EQ(byName.size(), 1u);
    auto& videos = byName.begin()->second;
    EXPECT_EQ(byName.begin()->first.rfind("IMG_", 0), 0u);
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_NE(videos[0].file, videos[1].file);
    EXPECT_EQ(videos[0].mime, "video/quicktime");
    std::set<std::string> digests = {digest(videos[0].file), digest(videos[1].file)};
    EXPECT_EQ(digests, (std::set<std::string>{digest(a), digest(b)}));
    // Even the smallest file takes three calls: begin, one chunk and end. The loop has to keep
    // turning because the target answers only from the main queue.
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        return web->scripts->all.size() >= 3 &&
               web->scripts->all.back().rfind("window.__lumoLiveFileEnd(", 0) == 0;
    }));
}

TEST_F(LivePhotoBridgeTest, PickedAssetsThatAreGoneAreSkipped) {
    auto images = test::makeImages(work, 2, "p");
    ASSERT_EQ(images.size(), 2u);
    std::string kept = add(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(presentAndWaitFor("photoPicker"));
    // The unknown identifier comes first, so the kept photo arrives only if skipping does not end
    // the run.
    auto items = pick({"GONE/L0/001", kept});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "p01.png");
    EXPECT_EQ(items[0].mime, "image/png");

    ASSERT_TRUE(presentAndWaitFor("photoPicker"));
    // A run in which nothing could be read still finishes, with an empty list; pick relies on that
    // callback. The alert is read without a further wait, so it must be up when pick returns.
    EXPECT_TRUE(pick({"GONE/L0/001"}).empty());
    auto alert = presenter->current();
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["event"], "alert");
    EXPECT_EQ((*alert)["title"], "没有读到可用的照片");
    EXPECT_TRUE(presenter->answerAlert("好"));
}

TEST_F(LivePhotoBridgeTest, RefusedAccessOpensTheDocumentPicker) {
    // The pictures folder cannot be listed (here: a file stands where it should be).
    fs::path notAFolder = work / "Pictures";
    ASSERT_TRUE(Files::writeAtomically(notAFolder, "not a folder"));
    PhotoCatalog::Location refusing{work / "Lumo", work / "data" / "catalog.sqlite"};
    refusing.pictures = notAFolder;
    library = PhotoLibrary::make(refusing);
    // A bridge is tied to the library it was built with, so the refusing library needs a new one,
    // and the run callback has to be set again.
    bridge = std::make_shared<LivePhotoBridge>(library, makeScriptedPhotoPicker(),
                                               makeScriptedDocumentPicker());
    bridge->onRunFinished = [this](const std::vector<PickedItem>& items) { runs.push_back(items); };
    auto file = work / "note.webp";
    ASSERT_TRUE(Files::writeAtomically(file, "RIFF....WEBP"));

    ASSERT_TRUE(presentAndWaitFor("documentPicker"));
    ASSERT_TRUE(bridge->fallbackPicker);
    // Cancelling keeps the fallback until the next picker replaces it.
    EXPECT_TRUE(presenter->dismiss());
    // That no run is reported cannot be waited for, so the loop turns for a fixed time before the
    // check.
    test::runMainLoopFor(50ms);
    EXPECT_TRUE(bridge->fallbackPicker);
    EXPECT_TRUE(runs.empty());

    ASSERT_TRUE(presentAndWaitFor("documentPicker"));
    auto items = pick({file.string()});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "note.webp");
    EXPECT_EQ(items[0].mime, "image/webp");
    // The item is a copy: another path with the same bytes.
    EXPECT_NE(items[0].file, file);
    EXPECT_EQ(digest(items[0].file), digest(file));
    EXPECT_FALSE(bridge->fallbackPicker);
    EXPECT_TRUE(library->fetchAllAssets().empty());
}

TEST_F(LivePhotoBridgeTest, NothingHappensOnceThePresenterIsGone) {
    bridge->present(presenter, web);
    // Drops the fixture's reference before the loop has turned. Were the presenter kept alive and
    // used, its event would land in events.
    presenter.reset();
    test::runMainLoopFor(100ms);
    EXPECT_TRUE(events.empty());
}

// The library opens its catalog on a worker: while another connection holds the write lock, the
// window's loop keeps turning and the picker follows the lock's release.
TEST_F(LivePhotoBridgeTest, ALockedCatalogNeverStopsTheMainLoop) {
    auto images = test::makeImages(work, 1, "held");
    ASSERT_EQ(images.size(), 1u);
    std::string id = add(PhotoMediaType::image, images[0]);
    auto shown = [&](const char* kind) {
        auto c = presenter->current();
        return c && (*c)["event"] == kind;
    };

    // Opening: the library's first use meets the lock.
    auto writer = std::make_unique<CatalogWriter>(location.database);
    // This call must return while the lock is held, since the same thread releases the lock
    // further down.
    bridge->present(presenter, web);
    test::runMainLoopFor(300ms);
    EXPECT_TRUE(events.empty());
    writer.reset();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return shown("photoPicker"); }));
    auto items = pick({id});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(digest(items[0].file), digest(images[0]));
}

// An add in this process that waits for another process's write lock holds the catalog's
// connection; reading the picked assets waits for it on a worker, not on the main thread.
TEST_F(LivePhotoBridgeTest, PickingWhileAnAddWaitsForTheCatalogLeavesTheMainLoopFree) {
    auto images = test::makeImages(work, 2, "busy");
    ASSERT_EQ(images.size(), 2u);
    std::string id = add(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(presentAndWaitFor("photoPicker"));

    // Locked only once the picker is up, so what gets held back is the add and the reading of
    // picked assets, not the opening.
    auto writer = std::make_unique<CatalogWriter>(location.database);
    std::optional<Result<std::string>> added;
    library->createAsset(PhotoMediaType::image, images[1], [&added](Result<std::string> r) {
        // Hopping to the main queue keeps added on the main thread, where the test reads it. The
        // reference stays valid because the test waits for the result before it returns.
        MainQueue::async([&added, r = std::move(r)] { added = r; });
    });
    test::runMainLoopFor(300ms); // the add reaches the lock
    ASSERT_TRUE(presenter->respond(JsonValue::array({id})));
    test::runMainLoopFor(300ms);
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(added);
    writer.reset();
    // Both must finish once the lock is free, in either order.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !runs.empty() && added; }, 20s));
    ASSERT_EQ(runs.back().size(), 1u);
    EXPECT_EQ(digest(runs.back()[0].file), digest(images[0]));
    EXPECT_TRUE(added->ok()) << added->error();
}

} // namespace
} // namespace lumo
