// The library as the shell uses it: access without questions, changes, reading, the index kept
// current by file monitoring, each answered on the caller's thread (the tests call from the main
// thread unless they say otherwise).
#include "PhotoFixtures.h"
#include "TestSupport.h"

#include "photos/PhotoLibrary.h"
#include "platform/MainQueue.h"
#include "platform/Sha256.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <tuple>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = PhotoAuthorizationStatus;
using L = PhotoAccessLevel;

// Collects what arrives, counting what arrives off the main thread.
template <typename T> struct Arrival {
    // Guards values, which a callback may append to on a worker thread while the test polls from
    // the main thread.
    std::mutex mutex;
    std::vector<T> values;
    std::atomic<int> offMain{0};
    void add(T v) {
        // The thread is counted before the value is stored, so once waitFor has seen a value,
        // offMain already includes that arrival.
        if (!MainQueue::isMainThread()) {
            ++offMain;
        }
        std::lock_guard lock(mutex);
        values.push_back(std::move(v));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
    // Waits by running the main loop rather than by blocking: answers to calls made on the main
    // thread are delivered through that loop and would otherwise not arrive.
    bool waitFor(std::size_t n) {
        return test::runMainLoopUntil([&] { return count() >= n; });
    }
};

class PhotoLibraryTest : public ::testing::Test {
protected:
    // The location stays in the fixture beside the library, so that a test can put files into its
    // folders behind the library's back or open another library on it.
    void SetUp() override {
        dir = test::makeTempDir("src");
        location = test::freshLocation();
        library = PhotoLibrary::make(location);
    }

    // Turns the callback into a return value. The library is a parameter because some tests
    // question one they made themselves. Should no answer come, at(0) throws instead of reading
    // past an empty vector.
    S request(PhotoLibrary& lib, L level) {
        Arrival<S> got;
        lib.requestAuthorization(level, [&](S s) { got.add(s); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    }

    // A refusal is returned like a success and does not fail the test here, so callers have to
    // look at the result themselves. The answer must come on the main thread, from which this is
    // called.
    Result<std::string> create(PhotoMediaType type, const fs::path& file) {
        Arrival<Result<std::string>> got;
        library->createAsset(type, file, [&](Result<std::string> r) { got.add(std::move(r)); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    }

    std::vector<PhotoAssetEntry> readAll() {
        Arrival<std::vector<PhotoAssetEntry>> got;
        library->readAllAssets([&](auto entries) { got.add(std::move(entries)); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    }

    // Waits until the library's assets have the given file names (each asset's first resource).
    bool eventuallyHolds(const std::multiset<std::string>& names) {
        // A multiset, so an asset listed twice under one name differs from the same asset listed
        // once.
        std::multiset<std::string> seen;
        // File monitoring reports in its own time, so the library is read again and again for up
        // to 15 seconds before the test gives up.
        for (auto until = std::chrono::steady_clock::now() + 15s;
             std::chrono::steady_clock::now() < until;) {
            seen.clear();
            for (const auto& e : readAll()) {
                // Only the first resource names an asset; at(0) throws for an asset that has none.
                seen.insert(e.resources.at(0).file.filename().string());
            }
            // Equality works both ways: files that went must have left the listing just as new
            // ones must have come.
            if (seen == names) {
                return true;
            }
            // Keeps the main loop turning between two reads, so work posted to the main thread
            // meanwhile gets done.
            test::runMainLoopFor(50ms);
        }
        ADD_FAILURE() << "holds " << seen.size() << " assets";
        return false;
    }

    fs::path dir;
    PhotoCatalog::Location location;
    std::shared_ptr<PhotoLibrary> library;
};

// Three libraries are questioned: a usable one, one whose pictures folder is unreadable (denied
// for reading only), and one whose own folder cannot be made (restricted for both levels).
TEST_F(PhotoLibraryTest, NobodyIsAskedAndWhatCannotBeReadIsRefused) {
    // A fresh library: reading and adding are allowed at once.
    EXPECT_EQ(request(*library, L::readWrite), S::authorized);
    EXPECT_EQ(request(*library, L::addOnly), S::authorized);

    // A pictures folder that cannot be listed refuses reading, not adding.
    fs::path notAFolder = dir / "Pictures";
    // A regular file in the folder's place makes listing fail whatever rights the test runs with,
    // which removing permissions would not do for root.
    std::ofstream(notAFolder) << "a file where the folder should be";
    // The library's own folder and database can still be made under dir, so only reading has a
    // reason to be refused.
    PhotoCatalog::Location unreadable{dir / "Lumo", dir / "data" / "catalog.sqlite"};
    unreadable.pictures = notAFolder;
    auto refusing = PhotoLibrary::make(unreadable);
    EXPECT_EQ(request(*refusing, L::readWrite), S::denied);
    EXPECT_EQ(request(*refusing, L::addOnly), S::authorized);
    Arrival<std::vector<PhotoAssetEntry>> read;
    refusing->readAllAssets([&](auto entries) { read.add(std::move(entries)); });
    ASSERT_TRUE(read.waitFor(1));
    // Refused reading still answers, with an empty list, so a caller waiting for the callback is
    // not left hanging.
    EXPECT_TRUE(read.values[0].empty());

    // A library folder that cannot be made leaves the library restricted, until it can.
    fs::path blocker = dir / "blocked";
    std::ofstream(blocker) << "x";
    // The folder's parent is the regular file just written, so creating "Lumo" beneath it has to
    // fail.
    auto blocked = PhotoLibrary::make({blocker / "Lumo", dir / "other" / "catalog.sqlite"});
    EXPECT_EQ(request(*blocked, L::addOnly), S::restricted);
    EXPECT_EQ(request(*blocked, L::readWrite), S::restricted);
    Arrival<Result<std::string>> got;
    auto images = test::makeImages(dir, 1, "b");
    blocked->createAsset(PhotoMediaType::image, images[0], [&](auto r) { got.add(r); });
    ASSERT_TRUE(got.waitFor(1));
    ASSERT_FALSE(got.values[0].ok());
    // rfind with position 0 tests for a prefix only. What follows the colon is left open.
    EXPECT_EQ(got.values[0].error().rfind("无法创建照片文件夹：", 0), 0u) << got.values[0].error();
    fs::remove(blocker);
    // The same object is asked again: a failure to make the folder must not be remembered, or the
    // library would stay restricted after the cause had gone.
    EXPECT_EQ(request(*blocked, L::addOnly), S::authorized);
}

TEST_F(PhotoLibraryTest, ChangesCompleteOnTheCallersThread) {
    auto images = test::makeImages(dir, 1, "p");
    auto made = create(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(made) << made.error();
    auto movie = test::makeMovie(dir, "v.mp4");
    auto video = create(PhotoMediaType::video, movie);
    ASSERT_TRUE(video) << video.error();
    auto all = library->catalog()->assets();
    // Asserted rather than expected, since the entries 0 and 1 are read next. They come in the
    // order they were created.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].mediaType, PhotoMediaType::image);
    EXPECT_EQ(all[1].mediaType, PhotoMediaType::video);
    // Only a type and a path were handed over, so a duration above 0 has to have been read from
    // the movie itself.
    EXPECT_GT(all[1].durationMs, 0);
    // An image offered as a video: the stated type is checked against the file's content and the
    // mismatch reported as invalid.
    auto wrong = create(PhotoMediaType::video, images[0]);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.kind(), ErrorKind::invalid);
}

// The three calls are chained, each made inside the callback of the one before. That proves that a
// call made from within an answer on a worker is itself answered off the main thread.
TEST_F(PhotoLibraryTest, ACallFromAWorkerIsAnsweredOnAWorker) {
    auto images = test::makeImages(dir, 1, "w");
    Arrival<S> status;
    Arrival<Result<std::string>> added;
    Arrival<std::size_t> read;
    WorkerPool::async([&] {
        library->requestAuthorization(L::addOnly, [&](S s) {
            status.add(s);
            library->createAsset(PhotoMediaType::image, images[0], [&](auto r) {
                added.add(r);
                library->readAllAssets([&](auto entries) { read.add(entries.size()); });
            });
        });
    });
    // Waiting for the last link is enough: read arrives after status and added, so both hold a
    // value by then. It also keeps the locals captured by reference alive until the chain is
    // through.
    ASSERT_TRUE(read.waitFor(1));
    EXPECT_EQ(status.values.at(0), S::authorized);
    EXPECT_EQ(status.offMain, 1);
    EXPECT_TRUE(added.values.at(0).ok()) << added.values.at(0).error();
    EXPECT_EQ(added.offMain, 1);
    // The count is 1 because the reading starts only after the creation has answered.
    EXPECT_EQ(read.values.at(0), 1u);
    EXPECT_EQ(read.offMain, 1);
}

TEST_F(PhotoLibraryTest, TheIndexFollowsThePicturesFolderWhileTheLibraryRuns) {
    // Before the start: one photo in a subfolder.
    fs::create_directories(location.pictures / "Trip");
    // Three pictures: the first is there before indexing starts, the other two come while it runs.
    auto images = test::makeImages(dir, 3, "pic");
    fs::copy_file(images[0], location.pictures / "Trip" / "first.png");
    // A plain int will do, as the observer is expected on the main thread, where the test reads it
    // too.
    int notified = 0;
    library->addChangeObserver([&] {
        EXPECT_TRUE(MainQueue::isMainThread());
        ++notified;
    });
    library->startIndexing();
    // Starting twice must do no harm. Were photos indexed twice, the multiset comparison below
    // would show it.
    library->startIndexing();
    bool indexed = false;
    library->whenIndexed([&] { indexed = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return indexed; }));
    EXPECT_TRUE(eventuallyHolds({"first.png"}));
    // At least one notification, not an exact number, because how many a scan sends is not part of
    // what is promised.
    EXPECT_GE(notified, 1);

    // Files that come, move and go while it runs, in new folders too.
    fs::create_directories(location.pictures / "New" / "Deeper");
    // The folders are made and filled in one go, so the file may be there before its new folder is
    // being watched. It has to be found all the same.
    fs::copy_file(images[1], location.pictures / "New" / "Deeper" / "second.png");
    fs::copy_file(images[2], location.pictures / "third.png");
    EXPECT_TRUE(eventuallyHolds({"first.png", "second.png", "third.png"}));
    auto before = readAll();
    std::string moved;
    for (const auto& e : before) {
        if (e.resources[0].file.filename() == "second.png") {
            // Keeps the identifier second.png has before it is moved, to compare with the one it
            // has afterwards.
            moved = e.asset.localIdentifier;
        }
    }
    // Both the folder and the name change, so nothing in the path ties the new file to the old
    // one. The asset must still keep its identifier, which a removal followed by an addition would
    // not give.
    fs::rename(location.pictures / "New" / "Deeper" / "second.png",
               location.pictures / "Trip" / "renamed.png");
    // Removed right after the move, so the library has to tell a file that went elsewhere from one
    // that is gone.
    fs::remove(location.pictures / "third.png");
    EXPECT_TRUE(eventuallyHolds({"first.png", "renamed.png"}));
    for (const auto& e : readAll()) {
        if (e.resources[0].file.filename() == "renamed.png") {
            // This loop would pass without looking at anything if renamed.png were missing; the
            // expectation before it rules that out.
            EXPECT_EQ(e.asset.localIdentifier, moved);
        }
    }
    // A whole folder going takes its photos along.
    fs::remove_all(location.pictures / "Trip");
    // Nothing is left, since renamed.png had been moved into the same folder as first.png.
    EXPECT_TRUE(eventuallyHolds({}));
}

TEST_F(PhotoLibraryTest, WritingAResourceGivesItsBytesInANewFile) {
    const std::string id = "0C6E1F3B-9A42-4D5E-8B71-2F9D3C4A5B6E";
    // Still and movie are made with the same identifier, as the two halves of one Live Photo.
    auto still = test::makeStillWithIdentifier(dir, "w.png", id);
    auto movie = test::makeLiveMovie(dir, "w.mov", id);
    auto* catalog = library->catalog();
    // Added through the catalog, because createAsset takes a single file and this asset needs two
    // resources at once.
    auto live = catalog->addAsset({{PhotoResourceType::photo, still, "IMG_7.HEIC"},
                                   {PhotoResourceType::pairedVideo, movie, "IMG_7.MOV"}});
    ASSERT_TRUE(live) << live.error();
    auto asset = library->fetchAssets({*live}).at(0);
    EXPECT_TRUE(asset.isLivePhoto());
    auto resources = library->resources(asset);
    ASSERT_EQ(resources.size(), 2u);

    Arrival<Result<>> got;
    fs::path out = dir / "out";
    fs::create_directories(out);
    // Index 1 is the paired movie, following the order in which the resources were given to
    // addAsset.
    library->writeData(resources[1], out / "clip.mov", [&](auto e) { got.add(e); });
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_TRUE(got.values[0].ok()) << got.values[0].error();
    EXPECT_EQ(got.offMain, 0);
    EXPECT_EQ(Sha256::hexOfFile(out / "clip.mov"), Sha256::hexOfFile(movie));

    // An existing file is never overwritten.
    std::ofstream(out / "taken.heic") << "keep";
    library->writeData(resources[0], out / "taken.heic", [&](auto e) { got.add(e); });
    // Waits for two answers, as got still holds the one from the first write.
    ASSERT_TRUE(got.waitFor(2));
    ASSERT_FALSE(got.values[1].ok());
    // The 4 bytes are the word "keep": the refused write neither replaced nor emptied the file.
    EXPECT_EQ(fs::file_size(out / "taken.heic"), 4u);
}

TEST_F(PhotoLibraryTest, AFileWrittenIntoTheFolderIsRegisteredWhereItLies) {
    auto* catalog = library->catalog();
    ASSERT_TRUE(catalog);
    auto images = test::makeImages(dir, 1, "in");
    fs::path placed = location.folder / "Saved 1.png";
    fs::copy_file(images[0], placed);
    // Taken before registering, so that the comparison further down shows the bytes were left
    // alone.
    auto digest = Sha256::hexOfFile(placed);
    auto registered = [&](PhotoMediaType type, const fs::path& file) {
        Arrival<Result<std::string>> got;
        library->registerInPlace(type, file, [&](auto r) { got.add(r); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    };
    auto first = registered(PhotoMediaType::image, placed);
    ASSERT_TRUE(first.ok()) << first.error();
    // Registered again (a finish that is retried): the same asset, still one file.
    auto again = registered(PhotoMediaType::image, placed);
    ASSERT_TRUE(again.ok()) << again.error();
    // The identifier is the same, so a caller can repeat a registration without first finding out
    // whether the earlier one went through.
    EXPECT_EQ(*again, *first);
    ASSERT_EQ(catalog->assets().size(), 1u);
    auto res = catalog->resources(*first);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].file, placed);
    EXPECT_EQ(res[0].originalFilename, "Saved 1.png");
    EXPECT_EQ(res[0].size, fs::file_size(placed));
    EXPECT_EQ(Sha256::hexOfFile(placed), digest);
    // Counts every entry of the folder, hidden ones included, so neither a copy nor a temporary
    // file was left beside the picture.
    EXPECT_EQ(std::distance(fs::directory_iterator(location.folder), fs::directory_iterator()), 1);
    EXPECT_TRUE(test::libraryProblems(location, {digest.value_or("")}).empty());

    // Refused, each with its reason, and nothing added.
    fs::create_directories(location.folder / "sub");
    // The rejected files are copies of a valid image, except for text.png. What is wrong with the
    // others is thus where they lie or what they are called, not their content.
    fs::copy_file(images[0], location.folder / "sub" / "deep.png");
    fs::copy_file(images[0], location.folder / ".hidden.png");
    fs::copy_file(images[0], dir / "outside.png");
    std::ofstream(location.folder / "text.png") << "not a picture";
    // The reason is compared in full. It names the file without its folder, as in "deep.png" for
    // sub/deep.png.
    struct Case {
        PhotoMediaType type;
        fs::path file;
        std::string reason;
    } cases[] = {
        {PhotoMediaType::image, dir / "outside.png", "文件不在照片文件夹中：outside.png"},
        {PhotoMediaType::image, location.folder / "sub" / "deep.png",
         "文件不在照片文件夹中：deep.png"},
        {PhotoMediaType::image, location.folder / ".hidden.png",
         "文件不在照片文件夹中：.hidden.png"},
        {PhotoMediaType::image, location.folder / "gone.png", "无法读取资源文件：gone.png"},
        {PhotoMediaType::image, location.folder / "text.png", "照片资源不是可识别的图像：text.png"},
        {PhotoMediaType::video, placed, "视频资源不是可识别的视频：Saved 1.png"},
        {PhotoMediaType::unknown, placed, "只能添加图像或视频"},
    };
    // The two last rows use the file already registered as an image: being known does not spare it
    // the check of the type now stated.
    for (const auto& c : cases) {
        auto refused = registered(c.type, c.file);
        ASSERT_FALSE(refused.ok()) << c.file;
        EXPECT_EQ(refused.error(), c.reason);
    }
    EXPECT_EQ(catalog->assets().size(), 1u);
}

// A photo saved from the editor is read with its recipe, and with what lies at its original's
// place now: the same bytes, other bytes, or nothing.
TEST_F(PhotoLibraryTest, ARecipeIsReadWithWhatBecameOfItsOriginal) {
    // Image 0 becomes the photo with a recipe, image 1 its original, and image 2 a photo without a
    // recipe for comparison.
    auto images = test::makeImages(dir, 3, "in");
    auto saved = create(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto plain = create(PhotoMediaType::image, images[2]);
    ASSERT_TRUE(plain.ok()) << plain.error();
    const fs::path original = dir / "original.png";
    fs::copy_file(images[1], original);
    auto keep = [&](const std::string& id, const fs::path& from) {
        Arrival<Result<>> got;
        library->setEditRecipe(id, R"({"version":1,"edit":{"exposure":10}})", from,
                               [&](Result<> r) { got.add(std::move(r)); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    };
    ASSERT_TRUE(keep(*saved, original));
    // Both of these are refused. The reads below still find the recipe and the original of the
    // first call, so a refused one does not disturb what is stored.
    EXPECT_FALSE(keep(*saved, dir / "no such original.png"));
    EXPECT_FALSE(keep("NO/SUCH/ASSET", original));

    auto read = [&] {
        Arrival<std::vector<PhotoAssetEntry>> got;
        library->readAssets({*saved, *plain}, [&](auto entries) { got.add(std::move(entries)); });
        EXPECT_TRUE(got.waitFor(1));
        return got.values.at(0);
    };
    using O = EditRecipe::Original;
    // The rows build on each other through one file: left alone, then overwritten, then removed,
    // so their order matters. Each lambda is wrapped in std::function because the elements of the
    // braced list must share one type.
    for (auto [what, change, now] :
         {std::tuple{"as saved", std::function<void()>([] {}), O::unchanged},
          std::tuple{"changed", std::function<void()>([&] { std::ofstream(original) << "other"; }),
                     O::changed},
          std::tuple{"gone", std::function<void()>([&] { fs::remove(original); }), O::missing}}) {
        SCOPED_TRACE(what);
        change();
        auto entries = read();
        // Entries come in the order of the identifiers asked for: 0 is the saved photo, 1 the
        // plain one.
        ASSERT_EQ(entries.size(), 2u);
        ASSERT_TRUE(entries[0].recipe);
        EXPECT_EQ(entries[0].recipe->edit, R"({"version":1,"edit":{"exposure":10}})");
        EXPECT_EQ(entries[0].recipe->original, original);
        // Only the file changes between the rounds and the recipe is not stored again, so its
        // state has to be found out on each read.
        EXPECT_EQ(entries[0].recipe->originalNow, now);
        EXPECT_FALSE(entries[1].recipe);
    }
    // The whole library's listing does not read recipes.
    for (const auto& e : readAll()) {
        EXPECT_FALSE(e.recipe);
    }
}

TEST_F(PhotoLibraryTest, ACatalogLockedAtFirstUseIsOpenedOnTheNextUse) {
    // Another process holds the catalog's lock while the library is first used.
    location.lockWait = std::chrono::milliseconds(100);
    // SQLite creates a missing database file but not the folder it belongs in.
    fs::create_directories(location.database.parent_path());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(location.database.c_str(), &holder), SQLITE_OK);
    // A second connection stands in for the other process. Its open exclusive transaction shuts
    // out other connections, so the library cannot get at the database within the 100 ms set
    // above.
    ASSERT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                           " CREATE TABLE other(x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto locked = PhotoLibrary::make(location);
    auto images = test::makeImages(dir, 2, "k");
    EXPECT_EQ(locked->authorizationStatus(L::addOnly), S::restricted);
    EXPECT_EQ(locked->catalog(), nullptr);

    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    // The commit alone would not do: in exclusive locking mode SQLite keeps the file lock until
    // the connection is closed.
    sqlite3_close(holder);
    auto* catalog = locked->catalog();
    // The same library object now opens its catalog, so a failed first opening is tried again on
    // the next use. Asserted, because the pointer is used at the end.
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(locked->authorizationStatus(L::addOnly), S::authorized);
    Arrival<Result<std::string>> got;
    locked->createAsset(PhotoMediaType::image, images[1], [&](auto r) { got.add(r); });
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_TRUE(got.values[0].ok()) << got.values[0].error();
    EXPECT_EQ(catalog->assets().size(), 1u);
}

} // namespace
} // namespace lumo
