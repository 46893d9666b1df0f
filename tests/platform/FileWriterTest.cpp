// The streamed-file writer: a file appears under its name only whole, and nothing else is left.
#include "platform/FileWriter.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>

using namespace lumo;
namespace fs = std::filesystem;

namespace {

// Lists hidden files as well, so a temporary file left behind shows up in the comparisons.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

// The marker makes a failed read differ from an empty file and from the expected contents.
std::string read(const fs::path& file) {
    return Files::read(file).value_or("<unreadable>");
}

TEST(FileWriter, TheFileTakesItsNameOnlyWhenCommitted) {
    auto dir = test::makeTempDir();
    ASSERT_TRUE(Files::writeAtomically(dir / "photo.png", "older"));
    auto writer = FileWriter::create(dir / "photo.png");
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_EQ(writer->temporaryPath().parent_path(), dir);
    // The temporary file keeps the extension of the final name and lies in the same folder, where
    // a rename can put it in place.
    EXPECT_EQ(writer->temporaryPath().extension(), ".png");
    ASSERT_TRUE(writer->write(std::string_view("new ")));
    ASSERT_TRUE(writer->write(std::string_view("bytes")));
    EXPECT_EQ(read(dir / "photo.png"), "older") << "nothing changes before the commit";
    // 4 bytes of "new " and 5 of "bytes".
    EXPECT_EQ(writer->bytesWritten(), 9u);
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read(dir / "photo.png"), "new bytes");
    EXPECT_EQ(names(dir), std::set<std::string>{"photo.png"});
    EXPECT_EQ(fs::status(dir / "photo.png").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST(FileWriter, AWriterDroppedOrFailedLeavesNothing) {
    auto dir = test::makeTempDir();
    {
        // The inner block ends without a commit, so it is the writer's destructor that has to
        // remove the file.
        auto writer = FileWriter::create(dir / "cut.bin", FileWriter::Durability::scratch);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(std::string_view("part of it")));
    }
    EXPECT_TRUE(names(dir).empty());

    // A disk that takes no more: the write fails as a full disk, and the commit with it.
    struct rlimit old {};
    // A limit on file size stands in for the full disk: writing past it fails with EFBIG, which
    // counts as noSpace.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return its error
    // instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto writer = FileWriter::create(dir / "big.bin");
    ASSERT_TRUE(writer);
    // The result is only kept here and checked further down, after the limit and the signal
    // handler are restored, since both apply to the whole process, the test framework's own output
    // included.
    auto written = writer->write(std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.kind(), ErrorKind::noSpace);
    EXPECT_EQ(written.error(), g_strerror(EFBIG));
    // The limit is lifted by now and these 4 bytes would fit, so the refusal comes from the
    // earlier failure being remembered. Otherwise a file with a gap could be committed.
    EXPECT_FALSE(writer->write(std::string_view("more"))) << "a failure sticks";
    auto committed = writer->commit();
    EXPECT_EQ(committed.kind(), ErrorKind::noSpace);
    EXPECT_TRUE(names(dir).empty());

    // The writer does not create missing folders, unlike Files::writeAtomically.
    auto nowhere = FileWriter::create(dir / "missing" / "x.bin");
    EXPECT_EQ(nowhere.kind(), ErrorKind::notFound);
}

TEST(FileWriter, KeepingExistingFilesNeverReplacesOne) {
    auto dir = test::makeTempDir();
    ASSERT_TRUE(Files::writeAtomically(dir / "a.txt", "first"));
    auto writer = FileWriter::create(dir / "a.txt");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(std::string_view("second")));
    // The taken name is no obstacle to creating the writer; it is refused only at the commit,
    // which also clears away the temporary file.
    auto kept = writer->commit(FileWriter::Placement::keepExisting);
    EXPECT_EQ(kept.kind(), ErrorKind::invalid);
    EXPECT_EQ(read(dir / "a.txt"), "first");
    EXPECT_EQ(names(dir), std::set<std::string>{"a.txt"});

    ASSERT_TRUE(Files::writeAtomically(dir / "a-2.txt", "taken too"));
    auto next = FileWriter::create(dir / "a.txt");
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->write(std::string_view("third")));
    // Attempts count from 0: a.txt and a-2.txt are taken, so attempt 2 gives a-3.txt, the first
    // free name.
    auto placed = next->commitUnderFreeName([&](int attempt) {
        return attempt == 0 ? dir / "a.txt" : dir / ("a-" + std::to_string(attempt + 1) + ".txt");
    });
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, dir / "a-3.txt");
    EXPECT_EQ(read(dir / "a-3.txt"), "third");
    EXPECT_EQ(read(dir / "a-2.txt"), "taken too");
    EXPECT_EQ(names(dir), (std::set<std::string>{"a.txt", "a-2.txt", "a-3.txt"}));
}

TEST(FileWriter, AKilledWritersFileIsRemovedLaterAndALiveOnesIsNot) {
    auto dir = test::makeTempDir();
    auto alive = FileWriter::create(dir / "alive.bin");
    ASSERT_TRUE(alive);
    ASSERT_TRUE(alive->write(std::string_view("still coming")));

    // Through this pipe the child reports that its temporary file exists and has been written to,
    // so the parent does not kill it too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto writer = FileWriter::create(dir / "killed.bin");
        if (writer && writer->write(std::string(100000, 'k'))) {
            (void)!::write(ready[1], "w", 1);
        }
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child's byte arrives. SIGKILL cannot be caught, so the child gets no chance
    // to clean up after itself.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    // The child is waited for before leftovers are removed, because the file of a writer that
    // still lives is kept.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    EXPECT_FALSE(fs::exists(dir / "killed.bin")) << "no file under the final name";
    EXPECT_EQ(names(dir).size(), 2u) << "the killed writer's temporary file and the live one";
    // No writer made this file, so it must outlast the cleaning although its name begins like a
    // temporary one.
    ASSERT_TRUE(Files::writeAtomically(dir / ".lumo-partial-notes", "someone's own"));
    FileWriter::removeLeftovers(dir);
    EXPECT_EQ(names(dir), (std::set<std::string>{alive->temporaryPath().filename().string(),
                                                 ".lumo-partial-notes"}));
    // The cleaning ran while this writer was at work, and it can still finish with its bytes
    // whole.
    ASSERT_TRUE(alive->commit());
    EXPECT_EQ(read(dir / "alive.bin"), "still coming");
}

// A process ending on a signal takes the files of its writers at work with it. (It ends the
// writers of this process: each test runs in a process of its own.)
TEST(FileWriter, AProcessEndingOnASignalRemovesTheFilesUnderWay) {
    auto dir = test::makeTempDir();
    auto done = FileWriter::create(dir / "done.txt");
    // A committed writer is no longer under way, so its file must survive although the object
    // still exists.
    ASSERT_TRUE(done && done->write(std::string_view("whole")) && done->commit());
    auto first = FileWriter::create(dir / "a.bin");
    auto second = FileWriter::create(dir / "b.bin");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(names(dir).size(), 3u);
    // Called directly, without raising a signal. Both writers are still alive here, so it is this
    // call and not their destructors that removes the files.
    FileWriter::removeAllUnderWay();
    EXPECT_EQ(names(dir), std::set<std::string>{"done.txt"});
}

} // namespace
