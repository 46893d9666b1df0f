// The per-user private temporary folder: what may stand at its place, and the purge at start.
#include "TestSupport.h"

#include "platform/Files.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

using namespace lumo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// For user id 1000 this is "lumo-1000".
const std::string privateName = "lumo-" + std::to_string(::getuid());

// Uses lstat, so a link fails even when it points to a suitable folder. The mask 07777 takes in
// the setuid, setgid and sticky bits, so the mode must be exactly 0700.
bool isPrivateFolder(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 07777) == 0700;
}

// Sets when p (not what a link points to) last changed.
void setChanged(const fs::path& p, std::chrono::system_clock::time_point when) {
    // Split into whole seconds and the rest for timespec: 1.5 s gives 1 and 500000000. A time
    // before 1970 would give a negative rest, which utimensat does not accept.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // The first entry is the access time, the second the modification time.
    timespec times[2] = {t, t};
    // Without the flag, the time of a link's target would change and the link itself would stay
    // fresh.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

} // namespace

TEST(PrivateTemporary, TheFolderIsTheUsersOwnBelowTheSystemTemporaryDirectory) {
    fs::path folder = Paths::temporary();
    // Needs TMPDIR to be set in the environment of the tests.
    EXPECT_EQ(folder, fs::path(std::getenv("TMPDIR")) / privateName);
    EXPECT_TRUE(isPrivateFolder(folder));
}

// One starting state: plant puts something at wanted, the place of the private folder inside base,
// before the folder is asked for.
struct Planted {
    const char* what;
    std::function<void(const fs::path& base, const fs::path& wanted)> plant;
};

// Only has to differ from the user running the test. No such account need exist, since lchown
// takes plain numbers.
const uid_t stranger = 4242;

TEST(PrivateTemporary, OursButUnsafeIsReplacedInPlace) {
    const std::vector<Planted> cases = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a link to a folder of ours",
         [](const fs::path& base, const fs::path& wanted) {
             // The target holds a file, so the test can tell whether replacing the link emptied
             // the folder behind it.
             fs::create_directories(base / "elsewhere");
             ASSERT_TRUE(Files::writeAtomically(base / "elsewhere" / "keep", "kept"));
             fs::create_directory_symlink(base / "elsewhere", wanted);
         }},
        {"our folder open to everyone",
         [](const fs::path&, const fs::path& wanted) {
             // The mode is set in a separate step because the umask would trim the one given at
             // creation.
             fs::create_directory(wanted);
             ::chmod(wanted.c_str(), 0777);
             ASSERT_TRUE(Files::writeAtomically(wanted / "planted", "planted"));
         }},
        {"our folder readable by the group",
         [](const fs::path&, const fs::path& wanted) {
             // Read access for the group alone is already enough to have the folder replaced.
             fs::create_directory(wanted);
             ::chmod(wanted.c_str(), 0750);
         }},
        {"a file",
         [](const fs::path&, const fs::path& wanted) {
             ASSERT_TRUE(Files::writeAtomically(wanted, "file"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new base for each case, so nothing planted earlier can affect it.
        const fs::path base = test::makeTempDir("tmp");
        const fs::path wanted = base / privateName;
        c.plant(base, wanted);
        EXPECT_EQ(Paths::privateFolderIn(base), wanted);
        EXPECT_TRUE(isPrivateFolder(wanted));
        EXPECT_TRUE(fs::is_empty(wanted)) << "nothing planted survives";
        if (fs::exists(base / "elsewhere")) {
            EXPECT_EQ(Files::read(base / "elsewhere" / "keep"), "kept") << "a link is not followed";
        }
        // Only the private folder is left in base (and what a link pointed to).
        for (const auto& entry : fs::directory_iterator(base)) {
            EXPECT_TRUE(entry.path() == wanted || entry.path() == base / "elsewhere")
                << entry.path();
        }
        // Once private, the folder is kept with what it holds.
        ASSERT_TRUE(Files::writeAtomically(wanted / "mine", "mine"));
        // A second call has to accept the folder it finds, or running programs would lose their
        // files.
        EXPECT_EQ(Paths::privateFolderIn(base), wanted);
        EXPECT_EQ(Files::read(wanted / "mine"), "mine");
    }
}

TEST(PrivateTemporary, AnotherUsersFolderOrLinkIsLeftAloneForAStandIn) {
    // Changing an owner depends on the effective user id, so that is the one asked for.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can plant another user's files";
    }
    const std::vector<Planted> cases = {
        {"another user's folder",
         [](const fs::path&, const fs::path& wanted) {
             // The mode is the right one for a private folder, so only the owner gives this one
             // away.
             fs::create_directory(wanted);
             ::chmod(wanted.c_str(), 0700);
             ASSERT_TRUE(Files::writeAtomically(wanted / "theirs", "theirs"));
             ASSERT_EQ(::lchown(wanted.c_str(), stranger, stranger), 0);
         }},
        {"another user's link",
         [](const fs::path& base, const fs::path& wanted) {
             // The folder behind the link stays ours; only the link itself gets the other owner,
             // so a check that followed it would miss that.
             fs::create_directories(base / "theirs");
             fs::create_directory_symlink(base / "theirs", wanted);
             ASSERT_EQ(::lchown(wanted.c_str(), stranger, stranger), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = test::makeTempDir("tmp");
        const fs::path wanted = base / privateName;
        c.plant(base, wanted);
        struct stat before;
        ASSERT_EQ(::lstat(wanted.c_str(), &before), 0);
        const fs::path got = Paths::privateFolderIn(base);
        EXPECT_NE(got, wanted);
        EXPECT_EQ(got.parent_path(), base);
        EXPECT_EQ(got.filename().string().rfind(privateName + "-", 0), 0u) << got;
        EXPECT_TRUE(isPrivateFolder(got));
        EXPECT_TRUE(fs::is_empty(got));
        struct stat after;
        ASSERT_EQ(::lstat(wanted.c_str(), &after), 0);
        // The same inode shows that the entry was not removed and made again.
        EXPECT_EQ(after.st_ino, before.st_ino) << "what is not ours stays as it was";
        EXPECT_EQ(after.st_uid, stranger);
        // False for the link, because lstat describes the link and not the folder behind it.
        if (S_ISDIR(after.st_mode)) {
            EXPECT_EQ(Files::read(wanted / "theirs"), "theirs");
        }
    }
}

TEST(PrivateTemporary, WhatEarlierRunsLeftForOverADayIsRemoved) {
    const fs::path base = test::makeTempDir("tmp");
    const fs::path folder = Paths::privateFolderIn(base);
    const auto now = std::chrono::system_clock::now();
    // One hour past the limit of 24 hours used below; whatever is not set back keeps its time of
    // creation, just now.
    const auto old = now - 25h;
    auto file = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(Files::writeAtomically(p, "x"));
    };
    // Old and fresh entries in each kind of place; folders get their time after their contents.
    file(folder / "lumo-live-export" / "old.heic");
    file(folder / "lumo-live-export" / "fresh.heic");
    file(folder / "lumo-live-native" / "1700000000000" / "cover.jpg");
    file(folder / "lumo-live-native" / "1800000000000" / "cover.jpg");
    file(folder / "lumo-live-norm-OLD.mov");
    file(folder / "lumo-live-wrap-FRESH.mov");
    file(base / "outside" / "target");
    fs::create_directories(folder / "lumo-inbox");
    // The link is made old while its target stays fresh, so the purge has to judge and remove the
    // link itself.
    fs::create_symlink(base / "outside" / "target", folder / "lumo-inbox" / "old-link");
    // Empty and made old below, yet expected to stay: folders directly inside the private folder
    // are kept, while an old one a level deeper, such as 1700000000000, goes.
    fs::create_directories(folder / "lumo-live");
    const fs::path oldStandIn = base / (privateName + "-abc123");
    const fs::path freshStandIn = base / (privateName + "-def456");
    for (const auto& p : {oldStandIn, freshStandIn}) {
        fs::create_directory(p);
        ::chmod(p.c_str(), 0700);
    }
    // As old as oldStandIn, but without our prefix in its name, so it must stay.
    const fs::path notOurs = base / "someone-else-abc123";
    fs::create_directory(notOurs);
    for (const auto& p :
         {folder / "lumo-live-export" / "old.heic",
          folder / "lumo-live-native" / "1700000000000" / "cover.jpg",
          folder / "lumo-live-native" / "1700000000000", folder / "lumo-live-norm-OLD.mov",
          folder / "lumo-inbox" / "old-link", folder / "lumo-live", oldStandIn, notOurs}) {
        setChanged(p, old);
    }

    Paths::removeStaleTemporaryFiles(base, now - 24h);

    for (const auto& gone :
         {folder / "lumo-live-export" / "old.heic", folder / "lumo-live-native" / "1700000000000",
          folder / "lumo-live-norm-OLD.mov", folder / "lumo-inbox" / "old-link", oldStandIn}) {
        // symlink_status looks at the link itself, so a link left behind would be seen even if its
        // target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    // lumo-inbox stays although its only entry was removed, and outside/target shows that removing
    // the link did not reach through it.
    for (const auto& kept :
         {folder / "lumo-live-export" / "fresh.heic",
          folder / "lumo-live-native" / "1800000000000" / "cover.jpg",
          folder / "lumo-live-wrap-FRESH.mov", folder / "lumo-live", folder / "lumo-inbox",
          base / "outside" / "target", freshStandIn, notOurs}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
}
