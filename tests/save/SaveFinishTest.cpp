// Finishing a save: the kind of the file, the photo library, haptics, the notice and the alerts.
#include "TestSupport.h"

#include "photos/PhotoLibrary.h"
#include "platform/Base64.h"
#include "platform/Files.h"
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

// The temporary stream is closed at the end of the statement, so the bytes can be read back as
// soon as this returns. An existing file is replaced.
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
    // The content decides, not the name: "exact" has no extension yet passes with just the four
    // bytes, while "named.zip" fails. Three bytes are one too few, and the other PK signature, 07
    // 08, does not count. Lengths are given explicitly so that each string holds exactly the bytes
    // meant.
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
    // A directory exists but has no bytes to read, and must give false like a missing file.
    EXPECT_FALSE(SaveFinish::isZipFile(dir));
}

// Records what finish asks the window to show.
class RecordingPresenter : public Presenter {
public:
    bool presenting = false;
    std::vector<Alert> alerts;
    bool isPresenting() const override { return presenting; }
    bool presentAlert(Alert alert) override {
        if (presenting) {
            return false;
        }
        alerts.push_back(std::move(alert));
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
        finish();
    }
    void finish() {
        SaveFinish::finish(session, presenter, [this](const fs::path& f) { notices.push_back(f); });
    }
    void stream(const std::string& name, const std::string& mime, const std::string& bytes) {
        session.reset();
        session = std::make_shared<SaveSession>(name, mime);
        url = session->url();
        const std::size_t piece = 5000;
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            auto part = std::string_view(bytes).substr(i, piece);
            session->write({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
        }
    }

    // A catalog that is not there counts as no assets. Tests wait for a count of exactly one, so
    // they depend on starting with an empty library.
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
    std::vector<fs::path> notices; // the stored files the notice named
};

fs::path libraryFolder() {
    return PhotoCatalog::Location::standard().folder;
}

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

TEST_F(SaveFinishTest, AnImageEndsAsOneFileInTheLibraryFolderRegisteredWhereItLies) {
    std::string bytes = png();
    save("shot.png", "image/png", bytes);
    EXPECT_EQ(session, nullptr);
    // The notice waits for the library's answer.
    EXPECT_EQ(haptics, std::vector<HapticStyle>{HapticStyle::light});
    EXPECT_TRUE(notices.empty());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notices.empty(); }));
    EXPECT_TRUE(presenter->alerts.empty());
    EXPECT_EQ(notices[0], libraryFolder() / "shot.png");
    EXPECT_FALSE(fs::exists(url)) << "a second copy stayed in the save folder";
    EXPECT_EQ(Files::read(notices[0]), bytes);
    ASSERT_EQ(assets(), 1u);
    auto asset = PhotoLibrary::shared()->catalog()->assets()[0];
    EXPECT_EQ(asset.mediaType, PhotoMediaType::image);
    auto res = PhotoLibrary::shared()->catalog()->resources(asset.localIdentifier);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].file, notices[0]);
    EXPECT_EQ(res[0].originalFilename, "shot.png");

    // The same name again: a name of its own beside the first, which stays as it was.
    std::string other = png(96, 64);
    save("shot.png", "image/png", other);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(notices[1].parent_path(), libraryFolder());
    EXPECT_NE(notices[1].filename(), "shot.png");
    EXPECT_EQ(Files::read(notices[1]), other);
    EXPECT_EQ(Files::read(notices[0]), bytes);
    EXPECT_EQ(assets(), 2u);
    EXPECT_TRUE(fs::is_empty(SaveSession::dir()));
}

TEST_F(SaveFinishTest, VideoIsRegisteredAsAVideo) {
    save("clip.mp4", "video/mp4", mp4());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notices.size() == 1; }));
    ASSERT_EQ(assets(), 1u);
    EXPECT_EQ(PhotoLibrary::shared()->catalog()->assets()[0].mediaType, PhotoMediaType::video);
    EXPECT_EQ(notices[0], libraryFolder() / "clip.mp4");
    EXPECT_EQ(haptics, std::vector<HapticStyle>{HapticStyle::light});
}

TEST_F(SaveFinishTest, FilesThatAreNeitherImageNorVideoStayInTheSaveFolder) {
    std::string bytes = png();
    std::vector<fs::path> saved;
    save("capital.png", "Image/PNG", bytes);
    saved.push_back(url);
    save("plain.bin", "application/octet-stream", bytes);
    saved.push_back(url);
    // An archive that is not a Live Photo pair takes the ordinary way.
    save("pair.zip", "application/zip", std::string("PK\x03\x04", 4) + std::string(2000, 'z'));
    saved.push_back(url);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return notices.size() == 3; }));
    test::runMainLoopFor(200ms);
    EXPECT_EQ(assets(), 0u);
    EXPECT_EQ(notices, saved);
    for (const auto& f : saved) {
        EXPECT_EQ(f.parent_path(), SaveSession::dir());
        EXPECT_TRUE(fs::exists(f)) << f;
    }
    EXPECT_EQ(haptics, std::vector<HapticStyle>(3, HapticStyle::light));
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(SaveFinishTest, EndWithoutASessionAndAfterEndDoNothing) {
    finish();
    EXPECT_TRUE(haptics.empty());
    save("once.bin", "application/octet-stream", "abc");
    EXPECT_EQ(session, nullptr); // "end" detached it: a later chunk finds no session
    finish();
    EXPECT_EQ(haptics.size(), 1u);
    EXPECT_EQ(notices.size(), 1u);
    std::ifstream in(url, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "abc");
}

// While alive, files this process writes may not grow past bytes (writes beyond fail with EFBIG
// instead of raising SIGXFSZ): a disk that fills up, whoever the test runs as.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, since its default action would kill the
    // process at the first oversized write. Only the soft limit changes, so it can be raised again
    // without privileges. The limit covers the whole process, not just the save.
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the limit is lifted while the signal is still ignored.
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
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(assets(), 0u);
    EXPECT_TRUE(haptics.empty());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, "保存失败");
    const std::string reason = g_strerror(EFBIG);
    EXPECT_NE(presenter->alerts[0].message.find(reason), std::string::npos)
        << presenter->alerts[0].message;

    // The next save with room to write goes the ordinary way.
    save("whole.png", "image/png", png());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices, std::vector<fs::path>{libraryFolder() / "whole.png"});
    EXPECT_EQ(presenter->alerts.size(), 1u);
}

// How the library fails, in a case of its own: each test runs in its own process, and with it
// the library.
enum class LibraryFault { catalogUnavailable, diskFull };

class SaveFinishLibraryFault : public SaveFinishTest,
                               public ::testing::WithParamInterface<LibraryFault> {};

// A library that cannot take the file ends the save with an alert that names the reason, without
// the notice of a save that went through, and with the file back in the save folder.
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
        // A file-size limit stands in for the full disk (any user may set one): its writes fail
        // as a disk's do, with the system's own error.
        reason = "照片目录写入失败";
        break;
    }
    stream("shot.png", "image/png", bytes);
    {
        // The catalog's log can grow by less than a page: its next write finds the disk full.
        std::optional<FileSizeLimit> limit;
        if (GetParam() == LibraryFault::diskFull) {
            // The catalog is opened while there is room.
            bool answered = false;
            PhotoLibrary::shared()->requestAuthorization(
                PhotoAccessLevel::addOnly, [&](PhotoAuthorizationStatus) { answered = true; });
            ASSERT_TRUE(test::runMainLoopUntil([&] { return answered; }));
            fs::path log = PhotoCatalog::Location::standard().database.string() + "-wal";
            ASSERT_TRUE(fs::exists(log));
            limit.emplace(fs::file_size(log) + 512);
        }
        finish();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !presenter->alerts.empty(); }));
    }
    test::runMainLoopFor(200ms);
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, "保存失败");
    const std::string& message = presenter->alerts[0].message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_NE(message.find("shot.png"), std::string::npos) << message;
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(assets(), 0u);
    EXPECT_EQ(Files::read(url), bytes) << "the saved file is kept where it was saved";
    EXPECT_FALSE(fs::exists(libraryFolder() / "shot.png"));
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
    SaveFinish::finish(session, gone, {});
    EXPECT_EQ(haptics.size(), 1u);
    EXPECT_EQ(session, nullptr);
}

} // namespace
} // namespace lumo
