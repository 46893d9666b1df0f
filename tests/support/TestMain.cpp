// Every test process runs in a fresh temporary home, set before GLib or anything else reads the
// environment, so that tests never see or touch the real user's files and never see each other's.
#include <gtest/gtest.h>

#include "platform/MainQueue.h"

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        return 1;
    }
    namespace fs = std::filesystem;
    fs::path home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    fs::create_directories(home / "tmp");
    lumo::MainQueue::markMainThread();

    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    if (!std::getenv("LUMO_KEEP_TEST_HOME")) {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    return status;
}
