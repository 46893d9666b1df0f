// The library as the shell uses it: authorisation questions and answers, changes, reading, each
// answered on the caller's thread (the tests call from the main thread unless they say otherwise).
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
#include <mutex>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using S = PhotoAuthorizationStatus;
using L = PhotoAccessLevel;

// Collects what arrives, counting what arrives off the main thread.
template <typename T> struct Arrival {
    std::mutex mutex;
    std::vector<T> values;
    std::atomic<int> offMain{0};
    void add(T v) {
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
    bool waitFor(std::size_t n) {
        return test::runMainLoopUntil([&] { return count() >= n; });
    }
};

class PhotoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDir("src");
        location = test::freshLocation();
        library = PhotoLibrary::make(location);
        prompt = std::make_shared<ScriptedAuthorizationPrompt>();
        library->setPrompt(prompt);
    }

    S request(L level) {
        Arrival<S> got;
        library->requestAuthorization(level, [&](S s) { got.add(s); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    }

    Result<std::string> create(PhotoMediaType type, const fs::path& file) {
        Arrival<Result<std::string>> got;
        library->createAsset(type, file, [&](Result<std::string> r) { got.add(std::move(r)); });
        EXPECT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.offMain, 0);
        return got.values.at(0);
    }

    fs::path dir;
    PhotoCatalog::Location location;
    std::shared_ptr<PhotoLibrary> library;
    std::shared_ptr<ScriptedAuthorizationPrompt> prompt;
};

TEST_F(PhotoLibraryTest, FirstRequestAsksThePersonAndTheAnswerIsRemembered) {
    for (S answer : {S::restricted, S::denied, S::authorized, S::limited}) {
        auto lib = PhotoLibrary::make(test::freshLocation());
        auto p = std::make_shared<ScriptedAuthorizationPrompt>();
        lib->setPrompt(p);
        p->setAnswer(L::addOnly, {answer, {}});
        EXPECT_EQ(lib->authorizationStatus(L::addOnly), S::notDetermined);
        Arrival<S> got;
        lib->requestAuthorization(L::addOnly, [&](S s) { got.add(s); });
        ASSERT_TRUE(got.waitFor(1));
        EXPECT_EQ(got.values[0], answer);
        EXPECT_EQ(got.offMain, 0);
        lib->requestAuthorization(L::addOnly, [&](S s) { got.add(s); });
        ASSERT_TRUE(got.waitFor(2));
        EXPECT_EQ(got.values[1], answer);
        EXPECT_EQ(p->questions().size(), 1u) << static_cast<int>(answer);
        EXPECT_EQ(p->questions()[0].level, L::addOnly);
        EXPECT_EQ(lib->authorizationStatus(L::addOnly), answer);
    }
}

TEST_F(PhotoLibraryTest, RequestsWhileThePersonDecidesShareOneQuestion) {
    Arrival<S> got;
    for (int i = 0; i < 3; ++i) {
        library->requestAuthorization(L::readWrite, [&](S s) { got.add(s); });
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return prompt->waiting() == 1; }));
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(prompt->questions().size(), 1u);
    EXPECT_EQ(got.count(), 0u);
    ASSERT_TRUE(prompt->respond({S::denied, {}}));
    ASSERT_TRUE(got.waitFor(3));
    EXPECT_EQ(got.values, (std::vector<S>{S::denied, S::denied, S::denied}));
    EXPECT_EQ(got.offMain, 0);
}

TEST_F(PhotoLibraryTest, WithoutAPromptTheAnswerStaysUndetermined) {
    library->setPrompt(nullptr);
    EXPECT_EQ(request(L::addOnly), S::notDetermined);
    library->setPrompt(prompt);
    prompt->setAnswer(L::addOnly, {S::authorized, {}});
    EXPECT_EQ(request(L::addOnly), S::authorized);
}

TEST_F(PhotoLibraryTest, ReadWriteAccessAlsoAllowsAdding) {
    prompt->setAnswer(L::readWrite, {S::limited, {}});
    EXPECT_EQ(request(L::readWrite), S::limited);
    EXPECT_EQ(library->authorizationStatus(L::addOnly), S::authorized);
    EXPECT_EQ(request(L::addOnly), S::authorized);
    EXPECT_EQ(prompt->questions().size(), 1u);
}

TEST_F(PhotoLibraryTest, ChangesNeedAccessAndCompleteOnTheCallersThread) {
    auto images = test::makeImages(dir, 1, "p");
    auto refused = create(PhotoMediaType::image, images[0]);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "没有照片图库的写入权限");
    EXPECT_EQ(refused.kind(), ErrorKind::refused);

    prompt->setAnswer(L::addOnly, {S::denied, {}});
    EXPECT_EQ(request(L::addOnly), S::denied);
    EXPECT_FALSE(create(PhotoMediaType::image, images[0]).ok());
    EXPECT_TRUE(library->catalog()->assets().empty());

    library->catalog()->storeAuthorization(L::addOnly, S::authorized);
    auto made = create(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(made.ok()) << made.error();
    auto movie = test::makeMovie(dir, "v.mp4");
    auto video = create(PhotoMediaType::video, movie);
    ASSERT_TRUE(video.ok()) << video.error();
    auto all = library->catalog()->assets();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].mediaType, PhotoMediaType::image);
    EXPECT_EQ(all[1].mediaType, PhotoMediaType::video);
    EXPECT_FALSE(create(PhotoMediaType::video, images[0]).ok());
}

TEST_F(PhotoLibraryTest, LimitedAccessReadsOnlyTheChosenAssetsAndWhatTheAppAdded) {
    auto images = test::makeImages(dir, 3, "l");
    auto* catalog = library->catalog();
    auto a = catalog->addFile(PhotoMediaType::image, images[0]);
    auto b = catalog->addFile(PhotoMediaType::image, images[1]);
    // Nothing is read before access is granted.
    EXPECT_TRUE(library->fetchAssets({*a}).empty());

    prompt->setAnswer(L::readWrite, {S::limited, {*b}});
    EXPECT_EQ(request(L::readWrite), S::limited);
    ASSERT_EQ(prompt->questions().size(), 1u);
    ASSERT_EQ(prompt->questions()[0].choices.size(), 2u);
    EXPECT_EQ(prompt->questions()[0].choices[0].name, "l01.png");
    EXPECT_EQ(prompt->questions()[0].choices[0].file, location.folder / "l01.png");

    auto c = create(PhotoMediaType::image, images[2]);
    ASSERT_TRUE(c.ok());
    auto seen = library->fetchAssets({*a, *b, "nonsense", *c});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].localIdentifier, *b);
    EXPECT_EQ(seen[1].localIdentifier, *c);
    EXPECT_EQ(library->fetchAllAssets().size(), 2u);
    EXPECT_TRUE(library->resources(*catalog->asset(*a)).empty());
    EXPECT_EQ(library->resources(seen[0]).size(), 1u);

    catalog->storeAuthorization(L::readWrite, S::authorized);
    EXPECT_EQ(library->fetchAllAssets().size(), 3u);
}

TEST_F(PhotoLibraryTest, WritingAResourceGivesItsBytesInANewFile) {
    const std::string id = "0C6E1F3B-9A42-4D5E-8B71-2F9D3C4A5B6E";
    auto still = test::makeStillWithIdentifier(dir, "w.png", id);
    auto movie = test::makeLiveMovie(dir, "w.mov", id);
    auto* catalog = library->catalog();
    auto live = catalog->addAsset({{PhotoResourceType::photo, still, "IMG_7.HEIC"},
                                   {PhotoResourceType::pairedVideo, movie, "IMG_7.MOV"}});
    ASSERT_TRUE(live.ok()) << live.error();
    catalog->storeAuthorization(L::readWrite, S::authorized);
    auto asset = library->fetchAssets({*live}).at(0);
    EXPECT_TRUE(asset.isLivePhoto());
    auto resources = library->resources(asset);
    ASSERT_EQ(resources.size(), 2u);

    Arrival<Result<>> got;
    fs::path out = dir / "out";
    fs::create_directories(out);
    library->writeData(resources[1], out / "clip.mov", [&](auto e) { got.add(e); });
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_TRUE(got.values[0].ok()) << got.values[0].error();
    EXPECT_EQ(got.offMain, 0);
    EXPECT_EQ(Sha256::hexOfFile(out / "clip.mov"), Sha256::hexOfFile(movie));

    // An existing file is never overwritten.
    std::ofstream(out / "taken.heic") << "keep";
    library->writeData(resources[0], out / "taken.heic", [&](auto e) { got.add(e); });
    ASSERT_TRUE(got.waitFor(2));
    ASSERT_FALSE(got.values[1].ok());
    EXPECT_EQ(fs::file_size(out / "taken.heic"), 4u);

    catalog->storeAuthorization(L::readWrite, S::denied);
    library->writeData(resources[0], out / "denied.jpg", [&](auto e) { got.add(e); });
    ASSERT_TRUE(got.waitFor(3));
    ASSERT_FALSE(got.values[2].ok());
    EXPECT_EQ(got.values[2].error(), "没有照片图库的读取权限");
    EXPECT_FALSE(fs::exists(out / "denied.jpg"));
}

TEST_F(PhotoLibraryTest, ALibraryThatCannotBeOpenedIsRestricted) {
    fs::path blocker = dir / "file";
    std::ofstream(blocker) << "x";
    auto broken = PhotoLibrary::make({blocker / "Lumo", blocker / "catalog.sqlite"});
    EXPECT_EQ(broken->authorizationStatus(L::addOnly), S::restricted);
    Arrival<Result<std::string>> got;
    broken->createAsset(PhotoMediaType::image, blocker, [&](auto r) { got.add(r); });
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_FALSE(got.values[0].ok());
    EXPECT_FALSE(got.values[0].error().empty());
}

TEST_F(PhotoLibraryTest, ACallFromAWorkerIsAnsweredOnAWorker) {
    prompt->setAnswer(L::addOnly, {S::authorized, {}});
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
    ASSERT_TRUE(read.waitFor(1));
    EXPECT_EQ(status.values.at(0), S::authorized);
    EXPECT_EQ(status.offMain, 1);
    EXPECT_TRUE(added.values.at(0).ok()) << added.values.at(0).error();
    EXPECT_EQ(added.offMain, 1);
    // Adding does not grant reading.
    EXPECT_EQ(read.values.at(0), 0u);
    EXPECT_EQ(read.offMain, 1);
}

TEST_F(PhotoLibraryTest, AFileWrittenIntoTheFolderIsRegisteredWhereItLies) {
    auto* catalog = library->catalog();
    ASSERT_TRUE(catalog);
    catalog->storeAuthorization(L::readWrite, S::authorized);
    auto images = test::makeImages(dir, 1, "in");
    fs::path placed = location.folder / "Saved 1.png";
    fs::copy_file(images[0], placed);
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
    EXPECT_EQ(*again, *first);
    ASSERT_EQ(catalog->assets().size(), 1u);
    auto res = catalog->resources(*first);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].file, placed);
    EXPECT_EQ(res[0].originalFilename, "Saved 1.png");
    EXPECT_EQ(res[0].size, fs::file_size(placed));
    EXPECT_EQ(Sha256::hexOfFile(placed), digest);
    EXPECT_EQ(std::distance(fs::directory_iterator(location.folder), fs::directory_iterator()), 1);
    EXPECT_TRUE(test::libraryProblems(location, {digest.value_or("")}).empty());

    // Refused, each with its reason, and nothing added.
    fs::create_directories(location.folder / "sub");
    fs::copy_file(images[0], location.folder / "sub" / "deep.png");
    fs::copy_file(images[0], location.folder / ".hidden.png");
    fs::copy_file(images[0], dir / "outside.png");
    std::ofstream(location.folder / "text.png") << "not a picture";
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
    for (const auto& c : cases) {
        auto refused = registered(c.type, c.file);
        ASSERT_FALSE(refused.ok()) << c.file;
        EXPECT_EQ(refused.error(), c.reason);
    }
    EXPECT_EQ(catalog->assets().size(), 1u);
}

TEST_F(PhotoLibraryTest, ACatalogLockedAtFirstUseIsOpenedOnTheNextUse) {
    // Another process holds the catalog's lock while the library is first used.
    location.lockWait = std::chrono::milliseconds(100);
    fs::create_directories(location.database.parent_path());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(location.database.c_str(), &holder), SQLITE_OK);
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
    sqlite3_close(holder);
    auto* catalog = locked->catalog();
    ASSERT_NE(catalog, nullptr);
    ASSERT_TRUE(catalog->storeAuthorization(L::addOnly, S::authorized));
    Arrival<Result<std::string>> got;
    locked->createAsset(PhotoMediaType::image, images[1], [&](auto r) { got.add(r); });
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_TRUE(got.values[0].ok()) << got.values[0].error();
    EXPECT_EQ(catalog->assets().size(), 1u);
}

} // namespace
} // namespace lumo
