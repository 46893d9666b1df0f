// Save sessions: names, the file that is created, chunks written in order.
#include "TestSupport.h"

#include "platform/Paths.h"
#include "save/SaveSession.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace lumo {
namespace {
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The seconds a stamped name may carry: the test's own clock before and after, so a tick of the
// clock during the test does not matter.
struct Window {
    std::int64_t from = now();
    bool holds(const std::string& name, const std::string& prefix, const std::string& suffix) {
        std::int64_t to = now();
        for (std::int64_t s = from; s <= to; ++s) {
            if (name == prefix + std::to_string(s) + suffix) {
                return true;
            }
        }
        return false;
    }
};

TEST(SaveSessionNames, SanitizeReplacesEachForbiddenCharacterAndTrims) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"my/photo:1.png", "my_photo_1.png"},
        {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        {"//::", "____"},
        {"  inner space kept.png \n", "inner space kept.png"},
        {"\t\u3000\u00a0名字.jpg\u2028\u0085", "名字.jpg"},
        {"\x0bvt.txt\x0c", "vt.txt"},
        {" / ", "_"},
        {"..", ".."},
    };
    for (auto& c : cases) {
        EXPECT_EQ(SaveSession::sanitize(c.in), c.out) << c.in;
    }
    for (std::string blank : {"", "   ", "\n\t \u3000"}) {
        Window w;
        EXPECT_TRUE(w.holds(SaveSession::sanitize(blank), "Lumo_", "")) << "[" << blank << "]";
    }
}

TEST(SaveSessionNames, StampedPutsTheSecondsBeforeTheLastExtension) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"a.png", "a_1700000000.png"},
        {"README", "README_1700000000"},
        {"archive.tar.gz", "archive.tar_1700000000.gz"},
        {"x/y.png", "x/y_1700000000.png"},
        {"dir.d/file", "dir.d/file_1700000000"},
        {"", "_1700000000"},
        {".hidden", ".hidden_1700000000"},
        {"end.", "end._1700000000"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(SaveSession::stamped(c.in, 1700000000), c.out) << c.in;
    }
}

class SaveSessionTest : public ::testing::Test {
protected:
    fs::path dir = SaveSession::dir();
};

TEST_F(SaveSessionTest, DirIsLumoInDocumentsAndIsCreated) {
    EXPECT_EQ(dir, Paths::documents() / "Lumo");
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(SaveSessionTest, NewNameCreatesAnEmptyFileAndChunksAppendInOrder) {
    SaveSession s("my/photo:1.png", "image/png");
    EXPECT_EQ(s.url(), dir / "my_photo_1.png");
    EXPECT_EQ(s.mime(), "image/png");
    ASSERT_TRUE(fs::exists(s.url()));
    EXPECT_EQ(fs::file_size(s.url()), 0u);
    ASSERT_TRUE(s.hasHandle());
    std::string a = "first ", b = "second";
    EXPECT_TRUE(s.write({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    EXPECT_TRUE(s.write({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}));
    s.close();
    EXPECT_FALSE(s.hasHandle());
    EXPECT_FALSE(s.write({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    EXPECT_EQ(readAll(s.url()), "first second");
}

TEST_F(SaveSessionTest, ExistingNamesAreStampedOnTheRawNameThenSanitised) {
    struct Case {
        std::string existing, name, prefix, suffix;
    };
    std::vector<Case> cases = {
        {"a.png", "a.png", "a_", ".png"},
        {"README", "README", "README_", ""},
        {"x_y.png", "x/y.png", "x_y_", ".png"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar_", ".gz"},
    };
    for (auto& c : cases) {
        writeFile(dir / c.existing, "earlier");
        Window w;
        SaveSession s(c.name, "application/octet-stream");
        EXPECT_TRUE(w.holds(s.url().filename().string(), c.prefix, c.suffix))
            << c.name << " -> " << s.url();
        EXPECT_EQ(s.url().parent_path(), dir);
        EXPECT_EQ(fs::file_size(s.url()), 0u);
        EXPECT_EQ(readAll(dir / c.existing), "earlier");
    }
}

TEST_F(SaveSessionTest, EmptyNameWhoseDefaultExistsIsStampedEmpty) {
    std::int64_t t = now();
    for (std::int64_t s = t; s <= t + 3; ++s) {
        writeFile(dir / ("Lumo_" + std::to_string(s)), "earlier");
    }
    Window w;
    SaveSession s("", "application/octet-stream");
    EXPECT_TRUE(w.holds(s.url().filename().string(), "_", "")) << s.url();
}

TEST_F(SaveSessionTest, StampedNameTakenTooGetsAFurtherNameAndTheEarlierFileIsKept) {
    std::int64_t t = now();
    writeFile(dir / "b.png", "zero");
    for (std::int64_t s = t; s <= t + 3; ++s) {
        writeFile(dir / ("b_" + std::to_string(s) + ".png"), "earlier " + std::to_string(s));
        writeFile(dir / ("b_" + std::to_string(s) + "_2.png"), "earlier 2");
    }
    Window w;
    SaveSession s("b.png", "image/png");
    EXPECT_TRUE(w.holds(s.url().filename().string(), "b_", "_3.png")) << s.url();
    std::string bytes = "new";
    ASSERT_TRUE(s.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    s.close();
    EXPECT_EQ(readAll(s.url()), "new");
    EXPECT_EQ(readAll(dir / "b.png"), "zero");
    for (std::int64_t sec = t; sec <= t + 3; ++sec) {
        EXPECT_EQ(readAll(dir / ("b_" + std::to_string(sec) + ".png")),
                  "earlier " + std::to_string(sec));
        EXPECT_EQ(readAll(dir / ("b_" + std::to_string(sec) + "_2.png")), "earlier 2");
    }
}

TEST_F(SaveSessionTest, AFileThatCannotBeOpenedDropsEveryChunk) {
    // No file system takes a name this long, whoever asks.
    std::string name(300, 'n');
    std::shared_ptr<SaveSession> session;
    session.reset();
    session = std::make_shared<SaveSession>(name, "application/octet-stream");
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->hasHandle());
    EXPECT_EQ(session->url(), dir / name);
    auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    session->writeBase64("aGVsbG8=");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
}

TEST_F(SaveSessionTest, ChunkRowDecodesLenientlyAndDropsWhatIsNotBase64) {
    std::shared_ptr<SaveSession> session;
    session.reset();
    session = std::make_shared<SaveSession>("rows.bin", "application/octet-stream");
    ASSERT_TRUE(session && session->hasHandle());
    session->writeBase64("aGVs\nbG8g\r\n"); // "hello " with line breaks between groups
    session->writeBase64("not base64 !!!"); // dropped
    session->writeBase64("d29y bGQ=");      // "world"
    session->writeBase64("");
    auto url = session->url();
    session->close();
    EXPECT_EQ(readAll(url), "hello world");
}

TEST_F(SaveSessionTest, ANewBeginReleasesTheOldSessionWithItsBytesOnDisk) {
    std::shared_ptr<SaveSession> session;
    session.reset();
    session = std::make_shared<SaveSession>("first.bin", "application/octet-stream");
    auto firstUrl = session->url();
    session->writeBase64("cGFydA=="); // "part"
    session.reset();
    session = std::make_shared<SaveSession>("second.bin", "application/octet-stream");
    EXPECT_EQ(session->url(), dir / "second.bin");
    session->writeBase64("bmV3"); // "new"
    EXPECT_EQ(readAll(firstUrl), "part");
    session.reset();
    EXPECT_EQ(readAll(dir / "second.bin"), "new");
}

} // namespace
} // namespace lumo
