// The shell's temporary files at start: the private folder, and what earlier runs left there.
#include "ShellProcess.h"
#include "TestSupport.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plants two files in the shell's temporary folder before its first run, one dated two days back
// and one just written, then starts the shell on that home and polls until the old one is gone.
// The recent file and the folder's 0700 mode have to survive.
TEST(TemporaryFolderE2E, AtStartWhatEarlierRunsLeftForOverADayIsRemoved) {
    const fs::path home = test::makeTempDir("home");
    const fs::path folder = home / "tmp" / ("lumo-" + std::to_string(::getuid()));
    fs::create_directories(folder / "lumo-live-export");
    ::chmod(folder.c_str(), 0700);
    const fs::path old = folder / "lumo-live-export" / "left-behind.heic";
    const fs::path fresh = folder / "lumo-live-export" / "recent.heic";
    ASSERT_TRUE(Files::writeAtomically(old, "old"));
    ASSERT_TRUE(Files::writeAtomically(fresh, "fresh"));
    // Access and modification time are both set back, well past the one-day limit.
    timespec twoDaysAgo{::time(nullptr) - 2 * 24 * 3600, 0};
    timespec times[2] = {twoDaysAgo, twoDaysAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    ShellProcess shell;
    ShellOptions options;
    options.home = home;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    // The start may return before the removal is done, hence the polling.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(old) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(Files::read(fresh), "fresh");
    struct stat st;
    // lstat does not follow links, so a symlink in the folder's place would fail.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}
