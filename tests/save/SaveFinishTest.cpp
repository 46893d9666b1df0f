// Finishing a save: the zip test, the photo library, haptics and the share panel.
#include "TestSupport.h"

#include "photos/PhotoLibrary.h"
#include "platform/Base64.h"
#include "platform/Haptics.h"
#include "save/SaveFinish.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <optional>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(SaveFinishZip, OnlyTheFourSignatureBytesMakeAZip) {
    fs::path dir = test::makeTempDir("zip");
    struct Case {
        const char* name;
        std::string bytes;
        bool zip;
    };
    std::vector<Case> cases = {
        {"a.zip", std::string("PK\x03\x04", 4) + "rest of an archive", true},
        {"exact", std::string("PK\x03\x04", 4), true},
        {"three.zip", std::string("PK\x03", 3), false},
        {"named.zip", "not an archive at all", false},
        {"empty.zip", "", false},
        {"spanned.zip", std::string("PK\x07\x08", 4) + "xx", false},
    };
    for (auto& c : cases) {
        writeFile(dir / c.name, c.bytes);
        EXPECT_EQ(SaveFinish::isZipFile(dir / c.name), c.zip) << c.name;
    }
    EXPECT_FALSE(SaveFinish::isZipFile(dir / "missing.zip"));
    EXPECT_FALSE(SaveFinish::isZipFile(dir));
}

// Records what finish asks the window to show.
class RecordingPresenter : public Presenter {
public:
    bool presenting = false;
    std::vector<fs::path> shared;
    std::vector<Alert> alerts;
    bool isPresenting() const override { return presenting; }
    bool presentAlert(Alert alert) override {
        if (presenting) {
            return false;
        }
        alerts.push_back(std::move(alert));
        return true;
    }
    bool presentShare(const fs::path& file) override {
        if (presenting) {
            return false;
        }
        shared.push_back(file);
        return true;
    }
};

class SaveFinishTest : public ::testing::Test {
protected:
    void SetUp() override {
        token = Haptics::addObserver([this](HapticStyle s) { haptics.push_back(s); });
        presenter = std::make_shared<RecordingPresenter>();
    }
    void TearDown() override { Haptics::removeObserver(token); }

    // Streams bytes through the rows, as the page would, and finishes.
    void save(const std::string& name, const std::string& mime, const std::string& bytes) {
        stream(name, mime, bytes);
        SaveFinish::finish(session, presenter);
    }
    void stream(const std::string& name, const std::string& mime, const std::string& bytes) {
        session.reset();
        session = std::make_shared<SaveSession>(name, mime);
        url = session->url();
        const std::size_t piece = 5000;
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            session->writeBase64(Base64::encode(std::string_view(bytes).substr(i, piece)));
        }
    }

    std::size_t assets() {
        auto* catalog = PhotoLibrary::shared()->catalog();
        return catalog ? catalog->assets().size() : 0;
    }

    std::string fixture(const std::vector<std::string>& ffmpegOutputArgs, const std::string& ext,
                        int width = 64, int height = 48) {
        fs::path out = test::makeTempDir("fx") / ("f." + ext);
        std::vector<std::string> argv = {"ffmpeg",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=" + std::to_string(width) + "x" +
                                             std::to_string(height) + ":rate=10:duration=0.3"};
        argv.insert(argv.end(), ffmpegOutputArgs.begin(), ffmpegOutputArgs.end());
        argv.push_back(out.string());
        EXPECT_EQ(test::runCommand(argv).exitCode, 0);
        std::ifstream in(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::string png(int width = 64, int height = 48) {
        return fixture({"-frames:v", "1"}, "png", width, height);
    }
    std::string mp4() { return fixture({"-pix_fmt", "yuv420p", "-c:v", "libx264"}, "mp4"); }

    int token = 0;
    std::vector<HapticStyle> haptics;
    std::shared_ptr<RecordingPresenter> presenter;
    std::shared_ptr<SaveSession> session;
    fs::path url;
};

TEST(SaveFinishKind, IsDecidedFromTheFirstBytesThenTheType) {
    fs::path dir = test::makeTempDir("kind");
    const std::string zip = std::string("PK\x03\x04", 4) + "rest";
    struct Case {
        const char* mime;
        std::string bytes;
        SavedKind kind;
    };
    std::vector<Case> cases = {
        {"application/zip", zip, SavedKind::archive},
        {"image/png", zip, SavedKind::archive}, // the bytes win over the type
        {"image/png", "png bytes", SavedKind::image},
        {"video/mp4", "mp4 bytes", SavedKind::video},
        {"Image/PNG", "png bytes", SavedKind::other},
        {"application/zip", "no archive", SavedKind::other},
        {"", "", SavedKind::other},
    };
    int n = 0;
    for (auto& c : cases) {
        fs::path file = dir / std::to_string(n++);
        writeFile(file, c.bytes);
        EXPECT_EQ(SaveFinish::kindOf(file, c.mime), c.kind) << c.mime << " " << c.bytes;
    }
}

TEST_F(SaveFinishTest, ImageIsAddedToTheLibraryAndThenShared) {
    std::string bytes = png();
    save("shot.png", "image/png", bytes);
    EXPECT_EQ(session, nullptr);
    // The panel waits for the library's answer.
    EXPECT_EQ(haptics, std::vector<HapticStyle>{HapticStyle::light});
    EXPECT_TRUE(presenter->shared.empty());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !presenter->shared.empty(); }));
    EXPECT_EQ(assets(), 1u);
    EXPECT_EQ(haptics, std::vector<HapticStyle>{HapticStyle::light});
    EXPECT_EQ(presenter->shared, std::vector<fs::path>{url});
    EXPECT_TRUE(presenter->alerts.empty());
    auto asset = PhotoLibrary::shared()->catalog()->assets()[0];
    EXPECT_EQ(asset.mediaType, PhotoMediaType::image);
    auto res = PhotoLibrary::shared()->catalog()->resources(asset.localIdentifier);
    EXPECT_EQ(res.at(0).originalFilename, "shot.png");
}

TEST_F(SaveFinishTest, VideoIsAddedAsAVideo) {
    save("clip.mp4", "video/mp4", mp4());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presenter->shared.size() == 1; }));
    ASSERT_EQ(assets(), 1u);
    EXPECT_EQ(PhotoLibrary::shared()->catalog()->assets()[0].mediaType, PhotoMediaType::video);
    EXPECT_EQ(haptics, std::vector<HapticStyle>{HapticStyle::light});
}

TEST_F(SaveFinishTest, TypesThatAreNeitherImageNorVideoAreOnlyShared) {
    std::string bytes = png();
    save("capital.png", "Image/PNG", bytes);
    save("plain.bin", "application/octet-stream", bytes);
    // An archive that is not a Live Photo pair takes the ordinary way.
    save("pair.zip", "application/zip", std::string("PK\x03\x04", 4) + std::string(2000, 'z'));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presenter->shared.size() == 3; }));
    test::runMainLoopFor(200ms);
    EXPECT_EQ(assets(), 0u);
    EXPECT_EQ(presenter->shared.size(), 3u);
    EXPECT_EQ(haptics, std::vector<HapticStyle>(3, HapticStyle::light));
}

TEST_F(SaveFinishTest, SomethingOnScreenMeansNoPanelButTheHapticAndLibrarySave) {
    presenter->presenting = true;
    save("shot.png", "image/png", png());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return assets() == 1; }));
    test::runMainLoopFor(100ms);
    EXPECT_TRUE(presenter->shared.empty());
    EXPECT_EQ(haptics, std::vector<HapticStyle>{HapticStyle::light});
}

TEST_F(SaveFinishTest, EndWithoutASessionAndAfterEndDoNothing) {
    SaveFinish::finish(session, presenter);
    EXPECT_TRUE(haptics.empty());
    save("once.bin", "application/octet-stream", "abc");
    EXPECT_EQ(session, nullptr); // "end" detached it: a later chunk finds no session
    SaveFinish::finish(session, presenter);
    EXPECT_EQ(haptics.size(), 1u);
    EXPECT_EQ(presenter->shared.size(), 1u);
    std::ifstream in(url, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "abc");
}

// While alive, files this process writes may not grow past bytes (writes beyond fail with EFBIG
// instead of raising SIGXFSZ): a disk that fills up, whoever the test runs as.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(SaveFinishTest, AFileThatWasNotWrittenGoesNowhereAndTheAlertSaysWhy) {
    {
        FileSizeLimit limit(4096);
        save("cut.png", "image/png", std::string(20000, 'p'));
    }
    test::runMainLoopFor(200ms);
    EXPECT_EQ(session, nullptr);
    EXPECT_FALSE(fs::exists(url)) << "the partial file stays";
    EXPECT_TRUE(presenter->shared.empty());
    EXPECT_EQ(assets(), 0u);
    EXPECT_TRUE(haptics.empty());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, "保存失败");
    const std::string reason = g_strerror(EFBIG);
    EXPECT_NE(presenter->alerts[0].message.find(reason), std::string::npos)
        << presenter->alerts[0].message;

    // The next save with room to write goes the ordinary way.
    save("whole.png", "image/png", png());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !presenter->shared.empty(); }));
    EXPECT_EQ(presenter->shared, std::vector<fs::path>{url});
    EXPECT_EQ(presenter->alerts.size(), 1u);
}

// How the library fails, in a case of its own: each test runs in its own process, and with it
// the library.
enum class LibraryFault { catalogUnavailable, diskFull };

class SaveFinishLibraryFault : public SaveFinishTest,
                               public ::testing::WithParamInterface<LibraryFault> {};

// A library that cannot take the file ends the save with an alert that names the reason, and
// without the panel of a save that went through.
TEST_P(SaveFinishLibraryFault, IsToldWithItsReasonAndNothingElse) {
    std::string reason;
    std::string bytes = png(1920, 1440);
    switch (GetParam()) {
    case LibraryFault::catalogUnavailable: {
        // The catalog's folder cannot be made: a file stands where it goes.
        fs::path folder = PhotoCatalog::Location::standard().database.parent_path();
        fs::create_directories(folder.parent_path());
        writeFile(folder, "in the way");
        reason = "无法打开照片目录数据库";
        break;
    }
    case LibraryFault::diskFull:
        reason = g_strerror(EFBIG);
        break;
    }
    stream("shot.png", "image/png", bytes);
    {
        // Room for the catalog's own pages, none for the copy of the picture.
        std::optional<FileSizeLimit> limit;
        if (GetParam() == LibraryFault::diskFull) {
            ASSERT_NE(PhotoLibrary::shared()->catalog(), nullptr);
            ASSERT_GT(bytes.size(), 200000u);
            limit.emplace(128 * 1024);
        }
        SaveFinish::finish(session, presenter);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !presenter->alerts.empty(); }));
    }
    test::runMainLoopFor(200ms);
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, "保存失败");
    const std::string& message = presenter->alerts[0].message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_NE(message.find("shot.png"), std::string::npos) << message;
    EXPECT_TRUE(presenter->shared.empty());
    EXPECT_EQ(assets(), 0u);
    EXPECT_TRUE(fs::exists(url)) << "the saved file is kept";
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveFinishLibraryFault,
                         ::testing::Values(LibraryFault::catalogUnavailable,
                                           LibraryFault::diskFull));

TEST_F(SaveFinishTest, AGonePresenterShowsNothing) {
    std::weak_ptr<Presenter> gone;
    {
        auto temporary = std::make_shared<RecordingPresenter>();
        gone = temporary;
    }
    session.reset();
    session = std::make_shared<SaveSession>("late.bin", "application/octet-stream");
    SaveFinish::finish(session, gone);
    EXPECT_EQ(haptics.size(), 1u);
    EXPECT_EQ(session, nullptr);
}

} // namespace
} // namespace lumo
