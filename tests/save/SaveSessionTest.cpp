// Save sessions: names, the file that is created, chunks written in order.
#include "TestSupport.h"

#include "platform/FileNames.h"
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

// Passes on what the session's own write returns, so a test can assert that a chunk was refused as
// well as that one was taken.
bool write(SaveSession& session, std::string_view text) {
    return session.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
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
    // Read when the Window is constructed, so a test must declare it before the call that picks
    // the stamped name. Declared later, it could miss a stamp taken one second earlier.
    std::int64_t from = now();
    bool holds(const std::string& name, const std::string& prefix, const std::string& suffix) {
        std::int64_t to = now();
        // Tries each second from the first reading to the second, both included: with readings of
        // 100 and 101, prefix100suffix and prefix101suffix both pass. The rest of the name has to
        // match exactly.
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
    // White space, including the Unicode kinds, is trimmed at the ends, while a tab inside the
    // name becomes an underscore. A NUL is not white space: "end\0 \n" loses its space and newline
    // but keeps an underscore for the NUL. Strings with a NUL are built with an explicit length,
    // because the plain constructor would stop at it. In the long case the stem is cut and the
    // extension kept: 251 + 4 = 255 bytes.
    std::vector<Case> cases = {
        {"my/photo:1.png", "my_photo_1.png"},
        {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        {"//::", "____"},
        {"  inner space kept.png \n", "inner space kept.png"},
        {"\t\u3000\u00a0名字.jpg\u2028\u0085", "名字.jpg"},
        {"\x0bvt.txt\x0c", "vt.txt"},
        {" / ", "_"},
        {"..", ".."},
        {std::string("a\0b.png", 7), "a_b.png"},
        {std::string("\0", 1), "_"},
        {std::string("end\0 \n", 6), "end_"},
        {"tab\tand\x7f.txt", "tab_and_.txt"},
        {std::string(300, 'n') + ".png", std::string(251, 'n') + ".png"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(SaveSession::sanitize(c.in), c.out) << c.in;
    }
    // With nothing left after trimming, the name becomes "Lumo_" and the current seconds, so each
    // blank input needs a window of its own.
    for (std::string blank : {"", "   ", "\n\t \u3000"}) {
        Window w;
        EXPECT_TRUE(w.holds(SaveSession::sanitize(blank), "Lumo_", "")) << "[" << blank << "]";
    }
}

TEST(SaveSessionNames, StampedPutsTheSecondsBeforeTheLastExtension) {
    struct Case {
        std::string in, out;
    };
    // Only a dot inside the last path component, with text on both sides of it, starts an
    // extension. So the dot in "dir.d/file", the leading dot of ".hidden" and the trailing dot of
    // "end." all leave the stamp at the very end. Slashes pass through unchanged, since replacing
    // them is the job of sanitize.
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

// The start-up clean-up only looks: it makes no save folder, and leaves whatever holds its name.
TEST(SaveSessionLeftovers, TheCleanUpMakesNoFolderAndLeavesAFileInItsPlace) {
    // Built by hand because SaveSession::dir() creates the folder, which would defeat the check
    // that the clean-up does not.
    const fs::path dir = Paths::documents() / "Lumo";
    std::error_code ec;
    fs::remove_all(dir, ec);
    SaveSession::removeLeftovers();
    EXPECT_FALSE(fs::exists(dir));

    // Only the parent is made, leaving the folder's own name free for the plain file.
    fs::create_directories(dir.parent_path());
    writeFile(dir, "a file where the save folder belongs");
    SaveSession::removeLeftovers();
    EXPECT_EQ(readAll(dir), "a file where the save folder belongs");
}

class SaveSessionTest : public ::testing::Test {
protected:
    // Calling dir() here also creates the folder, so a test can put files in it before it opens
    // any session.
    fs::path dir = SaveSession::dir();
};

TEST_F(SaveSessionTest, DirIsLumoInDocumentsAndIsCreated) {
    EXPECT_EQ(dir, Paths::documents() / "Lumo");
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(SaveSessionTest, TheNameIsChosenAtOnceAndTakenWhenTheStreamEnds) {
    SaveSession s("my/photo:1.png", "image/png");
    EXPECT_EQ(s.url(), dir / "my_photo_1.png");
    EXPECT_EQ(s.mime(), "image/png");
    ASSERT_TRUE(s.hasHandle());
    std::string a = "first ", b = "second";
    EXPECT_TRUE(s.write({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    EXPECT_TRUE(s.write({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}));
    // While it streams, nothing has the name; the bytes are in one hidden file beside it.
    EXPECT_FALSE(fs::exists(s.url()));
    std::vector<fs::path> hidden;
    for (const auto& e : fs::directory_iterator(dir)) {
        hidden.push_back(e.path());
    }
    // Counts every entry in the folder, so this relies on the folder being empty when the test
    // starts.
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].filename().string().front(), '.');
    // Read through a separate stream while the session is still open, so it passes only if both
    // chunks have already left any buffer of the session's own.
    EXPECT_EQ(readAll(hidden[0]), "first second");
    s.close();
    EXPECT_FALSE(fs::exists(hidden[0]));
    EXPECT_FALSE(s.hasHandle());
    // A chunk that comes after close is refused, and the finished file read next must not contain
    // it.
    EXPECT_FALSE(s.write({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}));
    EXPECT_EQ(readAll(s.url()), "first second");
}

TEST_F(SaveSessionTest, ExistingNamesAreStampedOnTheRawNameThenSanitised) {
    struct Case {
        std::string existing, name, prefix, suffix;
    };
    // The third case shows the order: "x/y.png" is sanitised to "x_y.png", which exists, so the
    // raw name is stamped to "x/y_<seconds>.png" and sanitised again to "x_y_<seconds>.png".
    std::vector<Case> cases = {
        {"a.png", "a.png", "a_", ".png"},
        {"README", "README", "README_", ""},
        {"x_y.png", "x/y.png", "x_y_", ".png"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar_", ".gz"},
    };
    for (auto& c : cases) {
        // The earlier file has to be there before the constructor runs, because that is where the
        // name is first chosen.
        writeFile(dir / c.existing, "earlier");
        Window w;
        SaveSession s(c.name, "application/octet-stream");
        EXPECT_TRUE(w.holds(s.url().filename().string(), c.prefix, c.suffix))
            << c.name << " -> " << s.url();
        EXPECT_EQ(s.url().parent_path(), dir);
        s.close();
        // No chunk was written, yet close still leaves a file under the name, with a length of
        // zero.
        EXPECT_EQ(fs::file_size(s.url()), 0u);
        EXPECT_EQ(readAll(dir / c.existing), "earlier");
    }
}

TEST_F(SaveSessionTest, EmptyNameWhoseDefaultExistsIsStampedEmpty) {
    std::int64_t t = now();
    // The second in which the session will pick its name is not known yet, so the default names
    // for the current second and the next three are all taken.
    for (std::int64_t s = t; s <= t + 3; ++s) {
        writeFile(dir / ("Lumo_" + std::to_string(s)), "earlier");
    }
    Window w;
    SaveSession s("", "application/octet-stream");
    // The stamp goes on the raw empty name, not on the default that was taken, so the result is
    // "_<seconds>" without "Lumo".
    EXPECT_TRUE(w.holds(s.url().filename().string(), "_", "")) << s.url();
}

TEST_F(SaveSessionTest, StampedNameTakenTooGetsAFurtherNameAndTheEarlierFileIsKept) {
    std::int64_t t = now();
    writeFile(dir / "b.png", "zero");
    // Takes both the stamped name and its "_2" form for four seconds, which leaves "_3" as the
    // first free one. The differing contents show later that none of these files was overwritten.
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

TEST_F(SaveSessionTest, NamesNoFileSystemTakesAreSavedUnderSafeNames) {
    std::string han;
    for (int i = 0; i < 100; ++i) {
        han += "照"; // three bytes each
    }
    struct Case {
        std::string name, saved;
    };
    // Lengths count in bytes and a cut never splits a character. With ".jpeg" taking 5 of 255
    // bytes, 83 characters fit (249 + 5 = 254), while an 84th would make 257.
    std::vector<Case> cases = {
        {std::string(300, 'L') + ".png", std::string(251, 'L') + ".png"},
        {han + ".jpeg", han.substr(0, 83 * 3) + ".jpeg"},
        {std::string("\0", 1), "_"},
        {std::string("cut\0here.txt", 12), "cut_here.txt"},
    };
    for (auto& c : cases) {
        SaveSession s(c.name, "application/octet-stream");
        EXPECT_TRUE(s.hasHandle()) << s.url();
        EXPECT_FALSE(s.failure());
        EXPECT_EQ(s.url(), dir / c.saved);
        EXPECT_EQ(s.url().string().find('\0'), std::string::npos);
        s.close();
        EXPECT_TRUE(fs::is_regular_file(s.url())) << s.url();
    }
    // The stamped names of later saves fit too, with the stamp and the extension kept.
    const std::string longName = std::string(300, 'L') + ".png";
    Window w;
    // The first case above already saved a file under the shortened form of this name, so neither
    // session can have it. Both are open at once and must still end under different names.
    SaveSession second(longName, "image/png");
    SaveSession third(longName, "image/png");
    EXPECT_TRUE(second.hasHandle() && third.hasHandle());
    second.close();
    third.close();
    EXPECT_FALSE(second.failure());
    EXPECT_FALSE(third.failure());
    const std::string stem(FileNames::maxBytes, 'L');
    std::string a = second.url().filename().string(), b = third.url().filename().string();
    EXPECT_LE(a.size(), FileNames::maxBytes);
    EXPECT_LE(b.size(), FileNames::maxBytes);
    EXPECT_NE(a, b);
    // The 15 bytes are the underscore, ten digits of seconds and ".png". The stem gives way to
    // them, so the stamp and extension survive whole.
    EXPECT_TRUE(w.holds(a, stem.substr(0, FileNames::maxBytes - 15) + "_", ".png")) << a;
    bool furtherName = false;
    for (std::int64_t sec = w.from; sec <= now(); ++sec) {
        // The "_2" makes this suffix two bytes longer than the plain stamped one, so the stem has
        // to be two bytes shorter for the name to fit.
        std::string suffix = "_" + std::to_string(sec) + "_2.png";
        furtherName =
            furtherName || b == stem.substr(0, FileNames::maxBytes - suffix.size()) + suffix;
    }
    EXPECT_TRUE(furtherName) << b;
}

TEST_F(SaveSessionTest, AFileThatCannotBeCreatedDropsEveryChunkAndSaysWhy) {
    // The save directory is a plain file: nothing can be created inside it, whoever asks.
    fs::path aside = dir.string() + ".aside";
    // Moved aside rather than deleted, so the real folder can be put back at the end.
    fs::rename(dir, aside);
    writeFile(dir, "not a folder");
    std::shared_ptr<SaveSession> session;
    session = std::make_shared<SaveSession>("x.bin", "application/octet-stream");
    EXPECT_FALSE(session->hasHandle());
    ASSERT_TRUE(session->failure());
    EXPECT_FALSE(session->failure()->text.empty());
    EXPECT_EQ(session->failure()->kind, ErrorKind::notFound);
    // The session still reports the name it meant to use, even though no file could be made there.
    EXPECT_EQ(session->url(), dir / "x.bin");
    EXPECT_FALSE(write(*session, "hello"));
    session->close();
    EXPECT_EQ(readAll(dir), "not a folder");
    // The plain file has to go first, since a directory cannot be renamed onto a file.
    fs::remove(dir);
    fs::rename(aside, dir);
}

TEST_F(SaveSessionTest, ANewBeginDropsTheUnfinishedStreamAndLeavesNoFileUnderItsName) {
    std::shared_ptr<SaveSession> session;
    session = std::make_shared<SaveSession>("first.bin", "application/octet-stream");
    auto firstUrl = session->url();
    ASSERT_TRUE(write(*session, "part"));
    // Destroys the first session before the second is built. Assigning directly would construct
    // the new one while the old was still alive. As close was not called, the first stream never
    // takes its name.
    session.reset();
    session = std::make_shared<SaveSession>("second.bin", "application/octet-stream");
    EXPECT_EQ(session->url(), dir / "second.bin");
    ASSERT_TRUE(write(*session, "new"));
    EXPECT_FALSE(fs::exists(firstUrl));
    session->close();
    session.reset();
    EXPECT_EQ(readAll(dir / "second.bin"), "new");
    // One entry in all means the hidden file of the dropped stream is gone as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SaveSessionTest, ANameTakenWhileTheFileStreamedIsLeftAloneForTheNextFreeOne) {
    Window w;
    SaveSession s("late.png", "image/png");
    EXPECT_EQ(s.url(), dir / "late.png");
    ASSERT_TRUE(write(s, "streamed"));
    // Arrives after the constructor chose "late.png" but before close takes it, so the clash can
    // only be noticed at close.
    writeFile(dir / "late.png", "arrived meanwhile");
    s.close();
    EXPECT_FALSE(s.failure());
    // The url has changed since the check above: close moved on to a stamped name. Code that needs
    // the final path must ask for it after close.
    EXPECT_TRUE(w.holds(s.url().filename().string(), "late_", ".png")) << s.url();
    EXPECT_EQ(readAll(s.url()), "streamed");
    EXPECT_EQ(readAll(dir / "late.png"), "arrived meanwhile");
}

} // namespace
} // namespace lumo
