#include "platform/WorkFolder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

int entries(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

// A child process that makes a work folder with a file in it, tells the parent through a pipe,
// then either ends at once without cleaning up (SIGKILL) or waits to be killed (a run under way).
// Destroying it kills and reaps the child.
struct Child {
    pid_t pid = -1;
    int status = 0;
    Child(const fs::path& parent, bool killItself) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto folder = WorkFolder::create(parent, ".work-");
            if (!folder)
                ::_exit(3);
            std::ofstream(folder->path() / "partial.mov") << "half a movie";
            char ok = 1;
            (void)!::write(fds[1], &ok, 1);
            if (killItself)
                ::raise(SIGKILL);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        char ok = 0;
        EXPECT_EQ(::read(fds[0], &ok, 1), 1);
        ::close(fds[0]);
    }
    void reap() {
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
            pid = -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }
};

} // namespace

TEST(WorkFolder, RemovedWithItsContentsUnlessKept) {
    auto parent = makeTempDir();
    fs::path removed, kept;
    {
        auto folder = WorkFolder::create(parent, ".work-");
        ASSERT_TRUE(folder) << folder.error();
        removed = folder->path();
        std::ofstream(removed / "partial") << "x";
        auto other = WorkFolder::create(parent, ".work-");
        ASSERT_TRUE(other);
        kept = other->path();
        std::ofstream(kept / "result") << "y";
        other->keep();
        EXPECT_TRUE(fs::exists(removed / "partial"));
    }
    EXPECT_FALSE(fs::exists(removed));
    ASSERT_TRUE(fs::exists(kept / "result"));
    EXPECT_EQ(entries(kept), 1); // no lock file left in a kept folder

    // A later run removes neither the kept folder nor anything of another prefix.
    fs::create_directory(parent / ".other-abcdef");
    auto later = WorkFolder::create(parent, ".work-");
    ASSERT_TRUE(later);
    EXPECT_TRUE(fs::exists(kept / "result"));
    EXPECT_TRUE(fs::exists(parent / ".other-abcdef"));
}

TEST(WorkFolder, TheNextRunRemovesWhatAKilledRunLeftButNotARunUnderWay) {
    auto parent = makeTempDir();
    Child running(parent, false);
    Child killed(parent, true); // leaves the running child's folder alone
    killed.reap();
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    ASSERT_EQ(entries(parent), 2);

    auto next = WorkFolder::create(parent, ".work-");
    ASSERT_TRUE(next);
    // The killed run's folder is gone; the running one's and the new one stay.
    EXPECT_EQ(entries(parent), 2);
    int partials = 0;
    for (auto& e : fs::directory_iterator(parent))
        partials += fs::exists(e.path() / "partial.mov");
    EXPECT_EQ(partials, 1);
}

TEST(WorkFolder, MoveIntoPlacesTheFileAndNamesTheCause) {
    auto parent = makeTempDir();
    auto folder = WorkFolder::create(parent, ".work-");
    ASSERT_TRUE(folder);
    std::ofstream(folder->path() / "movie.mov") << "movie";
    ASSERT_TRUE(WorkFolder::moveInto(folder->path() / "movie.mov", parent / "out.mov"));
    EXPECT_TRUE(fs::exists(parent / "out.mov"));
    auto failed = WorkFolder::moveInto(folder->path() / "gone.mov", parent / "x.mov");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("x.mov"), std::string::npos);
    EXPECT_NE(failed.error().find("No such file"), std::string::npos);
}
