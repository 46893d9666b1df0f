// The photo library on disk: adds, naming, refusals, and what crashes and concurrent adds leave.
#include "PhotoFixtures.h"
#include "Subprocess.h"
#include "TestSupport.h"

#include "photos/PhotoCatalog.h"
#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using test::libraryProblems;

std::vector<std::string> digests(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (auto& f : files) {
        out.push_back(*Sha256::hexOfFile(f));
    }
    return out;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PhotoCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDir("src");
        location = test::freshLocation();
        auto opened = PhotoCatalog::open(location);
        ASSERT_TRUE(opened) << opened.error();
        catalog = std::move(opened).value();
    }
    fs::path dir;
    PhotoCatalog::Location location;
    std::unique_ptr<PhotoCatalog> catalog;
};

TEST_F(PhotoCatalogTest, ImageFileIsCopiedInUnderItsNameAndTheSourceStays) {
    auto images = test::makeImages(dir, 1, "photo");
    ASSERT_EQ(images.size(), 1u);
    auto result = catalog->addFile(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(fs::exists(images[0]));

    auto asset = catalog->asset(*result);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mediaType, PhotoMediaType::image);
    EXPECT_EQ(asset->mediaSubtypes, 0u);
    EXPECT_GT(asset->creationTime, 1'600'000'000'000);
    auto resources = catalog->resources(*result);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].type, PhotoResourceType::photo);
    EXPECT_EQ(resources[0].originalFilename, "photo01.png");
    EXPECT_EQ(resources[0].file, location.folder / "photo01.png");
    EXPECT_EQ(Sha256::hexOfFile(resources[0].file), Sha256::hexOfFile(images[0]));
    EXPECT_TRUE(libraryProblems(location, digests(images)).empty());
}

// A photo saved from the editor keeps the recipe it was made with for as long as its asset lives;
// a second save of the recipe replaces the first.
TEST_F(PhotoCatalogTest, AnEditRecipeStaysWithItsAssetAndGoesWithIt) {
    auto images = test::makeImages(dir, 2, "photo");
    auto id = catalog->addFile(PhotoMediaType::image, images[0]);
    ASSERT_TRUE(id) << id.error();
    EXPECT_FALSE(catalog->editRecipe(*id));
    ASSERT_TRUE(catalog->setEditRecipe(
        *id, {R"({"version":1,"edit":{"exposure":20}})", images[1], "first"}));
    const EditRecipe second{R"({"version":1,"edit":{"exposure":-5}})", images[1], "second"};
    ASSERT_TRUE(catalog->setEditRecipe(*id, second));
    auto unknown = catalog->setEditRecipe("NO/SUCH/ASSET", second);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.kind(), ErrorKind::notFound);

    catalog.reset();
    catalog = std::move(PhotoCatalog::open(location)).value();
    auto kept = catalog->editRecipe(*id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->edit, second.edit);
    EXPECT_EQ(kept->original, images[1]);
    EXPECT_EQ(kept->originalDigest, "second");
    EXPECT_FALSE(catalog->editRecipe("NO/SUCH/ASSET"));

    // The photo's file goes: its asset goes at the next index, and the recipe with it.
    fs::remove(catalog->resources(*id).at(0).file);
    catalog->indexAll();
    ASSERT_FALSE(catalog->asset(*id));
    EXPECT_FALSE(catalog->editRecipe(*id));
}

TEST_F(PhotoCatalogTest, VideoAssetAndReopenedCatalogSeesIt) {
    auto movie = test::makeMovie(dir, "clip.mp4");
    ASSERT_FALSE(movie.empty());
    auto result = catalog->addFile(PhotoMediaType::video, movie);
    ASSERT_TRUE(result.ok()) << result.error();
    catalog.reset();
    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    catalog = std::move(opened).value();
    auto asset = catalog->asset(*result);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mediaType, PhotoMediaType::video);
    auto resources = catalog->resources(*result);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].type, PhotoResourceType::video);
    EXPECT_EQ(resources[0].file.filename(), "clip.mp4");
}

TEST_F(PhotoCatalogTest, SameNameTwiceGetsAFurtherNameAndBothFilesStay) {
    auto images = test::makeImages(dir, 2, "x");
    auto first = catalog->addFile(PhotoMediaType::image, images[0]);
    // A different image under the same original name.
    PhotoResourceInput second{PhotoResourceType::photo, images[1], "x01.png"};
    auto result = catalog->addAsset({second});
    ASSERT_TRUE(first.ok() && result.ok());
    EXPECT_EQ(folderNames(location.folder), (std::vector<std::string>{"x01.png", "x01_1.png"}));
    EXPECT_EQ(catalog->resources(*result)[0].originalFilename, "x01.png");
    EXPECT_EQ(Sha256::hexOfFile(location.folder / "x01_1.png"), Sha256::hexOfFile(images[1]));
    EXPECT_EQ(Sha256::hexOfFile(location.folder / "x01.png"), Sha256::hexOfFile(images[0]));
}

TEST_F(PhotoCatalogTest, LivePhotoStillAndMovieSideBySideUnderOneStem) {
    const std::string id = "3F1A5C9E-2B7D-4E61-9A0C-8D4B2E6F1A37";
    auto still = test::makeStillWithIdentifier(dir, "s.png", id);
    auto movie = test::makeLiveMovie(dir, "m.mov", id);
    ASSERT_FALSE(still.empty() || movie.empty());
    // Something else already has the movie's name: both files move to the next stem together.
    std::ofstream(location.folder / "IMG_0042.MOV") << "not ours";
    auto result = catalog->addAsset({{PhotoResourceType::photo, still, "IMG_0042.HEIC"},
                                     {PhotoResourceType::pairedVideo, movie, "IMG_0042.MOV"}});
    ASSERT_TRUE(result.ok()) << result.error();
    auto asset = catalog->asset(*result);
    EXPECT_EQ(asset->mediaType, PhotoMediaType::image);
    EXPECT_TRUE(asset->isLivePhoto());
    EXPECT_EQ(asset->mediaSubtypes & photoMediaSubtypeLivePhoto, 8u);
    auto resources = catalog->resources(*result);
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].type, PhotoResourceType::photo);
    EXPECT_EQ(resources[0].originalFilename, "IMG_0042.HEIC");
    EXPECT_EQ(resources[0].file.filename(), "IMG_0042_1.HEIC");
    EXPECT_EQ(resources[1].type, PhotoResourceType::pairedVideo);
    EXPECT_EQ(resources[1].originalFilename, "IMG_0042.MOV");
    EXPECT_EQ(resources[1].file.filename(), "IMG_0042_1.MOV");
    EXPECT_EQ(Sha256::hexOfFile(resources[0].file), Sha256::hexOfFile(still));
    EXPECT_EQ(Sha256::hexOfFile(resources[1].file), Sha256::hexOfFile(movie));
    std::ifstream untouched(location.folder / "IMG_0042.MOV");
    std::string text((std::istreambuf_iterator<char>(untouched)), {});
    EXPECT_EQ(text, "not ours");
}

TEST_F(PhotoCatalogTest, PairsThatAreNoLivePhotoAreRefusedWithTheReason) {
    const std::string id = "3F1A5C9E-2B7D-4E61-9A0C-8D4B2E6F1A37";
    const std::string other = "9D2B7C41-5E8F-4A36-B1C0-7E3F2A9D8C65";
    auto still = test::makeStillWithIdentifier(dir, "s.png", id);
    auto plainStill = test::makeImages(dir, 1, "plain").at(0);
    auto live = test::makeLiveMovie(dir, "live.mov", id);
    auto otherLive = test::makeLiveMovie(dir, "other.mov", other);
    auto noMarker = test::makeMovieWithIdentifier(dir, "nomarker.mov", id);
    auto plainMovie = test::makeMovie(dir, "plain.mov");
    ASSERT_FALSE(still.empty() || live.empty() || otherLive.empty() || noMarker.empty());
    struct Case {
        fs::path still, movie;
        const char* error;
    };
    std::vector<Case> cases = {
        {plainStill, live, "实况照片的静帧没有内容标识"},
        {still, plainMovie, "实况照片的视频没有内容标识"},
        {still, otherLive, "实况照片的静帧与视频内容标识不一致"},
        {still, noMarker, "实况照片的视频缺少静帧时间轨道"},
    };
    for (auto& c : cases) {
        auto result = catalog->addAsset({{PhotoResourceType::photo, c.still, {}},
                                         {PhotoResourceType::pairedVideo, c.movie, {}}});
        EXPECT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(catalog->assets().empty());
    EXPECT_TRUE(folderNames(location.folder).empty());
}

TEST_F(PhotoCatalogTest, ToolImportPairsAStillAndAMovieThatShareAnIdentifier) {
    const std::string id = "5A0E2C7D-1B94-4F38-8E6A-3C2D9B1F7E40";
    auto still = test::makeStillWithIdentifier(dir, "IMG_0042.png", id);
    auto movie = test::makeLiveMovie(dir, "IMG_0042.mov", id);
    auto lone = test::makeImages(dir, 1, "lone").at(0);
    auto tool = test::buildDir() / "src" / "tool" / "lumo-tool";
    auto r = test::runCommand(
        {tool.string(), "library", "import", lone.string(), movie.string(), still.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto listed = test::runCommand({tool.string(), "library", "list"});
    ASSERT_EQ(listed.exitCode, 0);
    auto lines = listed.out;
    EXPECT_NE(lines.find("\tlive\tIMG_0042.heic\tIMG_0042.mov\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\timage\tlone01.png\n"), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_EQ(lines, r.out); // import printed the assets it added, in the order list shows them
    auto bad = test::runCommand({tool.string(), "library", "import", (dir / "nothing").string()});
    EXPECT_EQ(bad.exitCode, 1);
}

TEST_F(PhotoCatalogTest, RefusedResourceSetsAddNothing) {
    auto images = test::makeImages(dir, 1, "r");
    auto movie = test::makeMovie(dir, "m.mp4");
    fs::path text = dir / "notes.png";
    std::ofstream(text) << "plain text, not an image";
    using T = PhotoResourceType;
    struct Case {
        const char* what;
        std::vector<PhotoResourceInput> resources;
        const char* error;
        ErrorKind kind = ErrorKind::invalid;
    };
    std::vector<Case> cases = {
        {"nothing", {}, "没有可添加的资源"},
        {"paired video alone", {{T::pairedVideo, movie, {}}}, "配对视频缺少照片资源"},
        {"video with a photo",
         {{T::video, movie, {}}, {T::photo, images[0], {}}},
         "视频资源不能与其他资源组合"},
        {"two photos",
         {{T::photo, images[0], {}}, {T::photo, images[0], {}}},
         "同一类型的资源只能有一个"},
        {"text as photo", {{T::photo, text, {}}}, "照片资源不是可识别的图像：notes.png"},
        {"image as video", {{T::video, images[0], {}}}, "视频资源不是可识别的视频：r01.png"},
        {"movie as paired video of text",
         {{T::photo, text, {}}, {T::pairedVideo, movie, {}}},
         "照片资源不是可识别的图像：notes.png"},
        {"missing file",
         {{T::photo, dir / "gone.png", {}}},
         "无法读取资源文件：gone.png",
         ErrorKind::notFound},
        {"unknown type", {{static_cast<T>(3), images[0], {}}}, "不支持的资源类型 3"},
    };
    for (auto& c : cases) {
        auto result = catalog->addAsset(c.resources);
        EXPECT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_EQ(result.kind(), c.kind) << c.what;
    }
    EXPECT_TRUE(catalog->assets().empty());
    EXPECT_TRUE(folderNames(location.folder).empty());
}

TEST_F(PhotoCatalogTest, OriginalNamesFromOutsideStayInsideTheFolderAndVisible) {
    auto images = test::makeImages(dir, 1, "n");
    struct Case {
        std::string original;
        std::string stored;
    };
    std::vector<Case> cases = {
        {"../../evil.png", "evil.png"},
        {".hidden.png", "_hidden.png"},
        {"..", "_.png"},
        {"line\nbreak.png", "line_break.png"},
        {"noextension", "noextension.png"},
        {"weird.p/g", "g.png"},
        {std::string(300, 'a') + ".png", std::string(200, 'a') + ".png"},
        {"照片.png", "照片.png"},
    };
    for (auto& c : cases) {
        auto result = catalog->addAsset({{PhotoResourceType::photo, images[0], c.original}});
        ASSERT_TRUE(result.ok()) << c.original << ": " << result.error();
        auto r = catalog->resources(*result).at(0);
        EXPECT_EQ(r.originalFilename, c.original);
        EXPECT_EQ(r.file.parent_path(), location.folder) << c.original;
        EXPECT_EQ(r.file.filename().string(), c.stored) << c.original;
    }
    EXPECT_TRUE(libraryProblems(location, digests(images)).empty());
}

TEST_F(PhotoCatalogTest, RecoveryLeavesTheTemporaryFileOfALiveAddAlone) {
    // Another add (here: this test) holds its temporary copy locked.
    fs::path temp = location.folder / ".lumo-import-live01";
    std::ofstream(temp) << "half";
    int fd = ::open(temp.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    catalog->recover();
    EXPECT_TRUE(fs::exists(temp));
    ::close(fd); // the add is gone
    catalog->recover();
    EXPECT_FALSE(fs::exists(temp));
}

// --- Crashes and concurrent processes -----------------------------------------------------------

fs::path tool() {
    return test::buildDir() / "src" / "tool" / "lumo-tool";
}

// The child gets a home of its own so that cases run in one process do not share a library.
test::Subprocess spawnImport(const fs::path& home, const std::vector<fs::path>& files,
                             const char* fault = nullptr) {
    test::SpawnOptions options;
    options.argv = {tool().string(), "library", "import"};
    for (auto& f : files) {
        options.argv.push_back(f.string());
    }
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()}};
    if (fault) {
        options.env.emplace_back("LUMO_PHOTOS_FAULT", fault);
    }
    options.inheritStderr = true;
    auto process = test::Subprocess::spawn(options);
    EXPECT_TRUE(process);
    return std::move(process).value();
}

class PhotoCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDir("src");
        home = test::makeTempDir("home");
        location = {home / "Pictures" / "Lumo",
                    home / "data" / "lumo" / "PhotoLibrary" / "catalog.sqlite"};
    }
    fs::path dir;
    fs::path home;
    PhotoCatalog::Location location;
};

TEST_F(PhotoCrashTest, KilledAtEachMomentOfAnAddLeavesAConsistentLibrary) {
    auto images = test::makeImages(dir, 1, "k");
    auto movie = test::makeMovie(dir, "k01.mov");
    auto allowed = digests({images[0], movie});
    for (const char* fault : {"copied", "reserved", "renamed-one", "renamed", "committed"}) {
        int status = spawnImport(home, {images[0], movie}, fault).wait();
        ASSERT_EQ(status, 128 + SIGKILL) << fault;
        auto opened = PhotoCatalog::open(location); // recovers
        ASSERT_TRUE(opened) << opened.error();
        auto catalog = std::move(opened).value();
        auto problems = libraryProblems(location, allowed);
        EXPECT_TRUE(problems.empty()) << fault << ": " << ::testing::PrintToString(problems);
    }
    // Only the add that got as far as its commit is there, with its file.
    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    EXPECT_EQ(catalog->assets().size(), 1u);
    EXPECT_EQ(folderNames(location.folder), (std::vector<std::string>{"k01.png"}));
}

TEST_F(PhotoCrashTest, KilledAtRandomMomentsLeavesAConsistentLibrary) {
    auto images = test::makeImages(dir, 12, "r", "640x480");
    ASSERT_EQ(images.size(), 12u);
    auto allowed = digests(images);
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayUs(0, 60000);
    int killedMidway = 0;
    for (int round = 0; round < 12; ++round) {
        auto import = spawnImport(home, images);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        import.signal(SIGKILL);
        int status = import.wait();
        killedMidway += status == 128 + SIGKILL ? 1 : 0;
        auto opened = PhotoCatalog::open(location);
        ASSERT_TRUE(opened) << opened.error();
        auto catalog = std::move(opened).value();
        auto problems = libraryProblems(location, allowed);
        ASSERT_TRUE(problems.empty())
            << "round " << round << ": " << ::testing::PrintToString(problems);
    }
    EXPECT_GT(killedMidway, 0);
}

TEST_F(PhotoCrashTest, TwoProcessesAddingAtOnceBothSucceed) {
    auto images = test::makeImages(dir, 15, "c");
    auto allowed = digests(images);
    // Both add the same names, so every name is contended.
    auto a = spawnImport(home, images);
    auto b = spawnImport(home, images);
    ASSERT_EQ(a.wait(), 0);
    ASSERT_EQ(b.wait(), 0);
    EXPECT_EQ(test::assetCount(location), 30);
    auto names = folderNames(location.folder);
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](auto& n) { return n.find("_1.png") != std::string::npos; }),
              15);
    EXPECT_TRUE(libraryProblems(location, allowed).empty());
}

} // namespace
} // namespace lumo
