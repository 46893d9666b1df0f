// lumo-tool's commands that write movies, interrupted while they write: nothing of an unfinished
// output may stay behind, neither on SIGTERM or SIGINT nor, after the next run, on SIGKILL.
#include "MovieTestSupport.h"
#include "TestSupport.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>
#include <unistd.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tool() {
    return test::buildDir() / "src/tool/lumo-tool";
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(fs::relative(it->path(), dir).string());
    return out;
}

// True once a file that was not there before holds data somewhere below dir: the command is
// writing its output.
bool writing(const fs::path& dir, const std::set<std::string>& before) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !before.count(fs::relative(it->path(), dir).string()) &&
            it->file_size(ec) > 0)
            return true;
    return false;
}

// A lumo-tool run in the background with TMPDIR set to tmp.
struct BackgroundRun {
    GSubprocess* process = nullptr;
    BackgroundRun(const std::vector<std::string>& args, const fs::path& tmp) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(GSubprocessFlags(
            G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
        g_subprocess_launcher_setenv(launcher, "TMPDIR", tmp.c_str(), TRUE);
        const std::string program = tool().string();
        std::vector<const char*> argv = {program.c_str()};
        for (const auto& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        process = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
        g_object_unref(launcher);
    }
    ~BackgroundRun() {
        if (process) {
            g_subprocess_force_exit(process);
            g_subprocess_wait(process, nullptr, nullptr);
            g_object_unref(process);
        }
    }
    // The signal that ended the run, or 0 when it exited.
    int endedBy() {
        g_subprocess_wait(process, nullptr, nullptr);
        return g_subprocess_get_if_signaled(process) ? g_subprocess_get_term_sig(process) : 0;
    }
};

struct Fixtures {
    fs::path dir = test::makeTempDir("interrupt");
    std::vector<std::string> frames;
    fs::path clip; // a clip that ensure-mov has to transcode, and live-wrap to re-frame
    Fixtures() {
        auto made = test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc2=size=1440x1080:rate=30", "-frames:v", "90", "-q:v",
                                      "3", (dir / "f%03d.jpg").string()});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        for (int i = 1; i <= 90; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.jpg", i);
            frames.push_back((dir / name).string());
        }
        clip = test::movie::makeMovie(dir / "clip.ogv",
                                      {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-t",
                                       "10", "-c:v", "libtheora", "-q:v", "7"});
    }
};

struct Command {
    const char* name;
    std::vector<std::string> args; // written into out/ or, for live-wrap, into tmp/
};

std::vector<Command> commands(const Fixtures& f, const fs::path& out) {
    std::vector<std::string> encode = {"encode-frames",
                                       "--size",
                                       "1440x1080",
                                       "--fps",
                                       "30",
                                       "--out",
                                       (out / "movie.mov").string()};
    encode.insert(encode.end(), f.frames.begin(), f.frames.end());
    return {
        {"encode-frames", encode},
        {"ensure-mov",
         {"ensure-mov", f.clip.string(), "--name", "clip.ogv", "--out",
          (out / "clip.mov").string()}},
        {"live-wrap", {"live-wrap", f.clip.string(), "--id", "ID", "--target", "1000x1000"}},
    };
}

} // namespace

TEST(ToolInterruption, SignalledCommandsLeaveNothingBehind) {
    Fixtures f;
    const std::set<std::string> fixtures = names(f.dir);
    for (int sig : {SIGTERM, SIGINT}) {
        fs::path out = test::makeTempDir("out"), tmp = test::makeTempDir("tmp");
        // The private temporary folder the runs share, there before them.
        fs::create_directory(tmp / ("lumo-" + std::to_string(::getuid())));
        fs::permissions(tmp / ("lumo-" + std::to_string(::getuid())), fs::perms::owner_all);
        for (const auto& c : commands(f, out)) {
            SCOPED_TRACE(std::string(c.name) + " " + strsignal(sig));
            const auto before = names(out), tmpBefore = names(tmp);
            BackgroundRun run(c.args, tmp);
            ASSERT_TRUE(run.process);
            bool started = test::runMainLoopUntil(
                [&] { return writing(out, before) || writing(tmp, tmpBefore); }, 60s);
            ASSERT_TRUE(started) << "no output begun";
            g_subprocess_send_signal(run.process, sig);
            EXPECT_EQ(run.endedBy(), sig);
            EXPECT_EQ(names(out), before);
            EXPECT_EQ(names(tmp), tmpBefore);
        }
    }
    EXPECT_EQ(names(f.dir), fixtures);
}

TEST(ToolInterruption, WhatAKilledCommandLeftGoesWithTheNextRun) {
    Fixtures f;
    fs::path out = test::makeTempDir("out"), tmp = test::makeTempDir("tmp");
    auto encode = commands(f, out)[0];
    {
        BackgroundRun run(encode.args, tmp);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return writing(out, {}); }, 60s));
        g_subprocess_send_signal(run.process, SIGKILL);
        EXPECT_EQ(run.endedBy(), SIGKILL);
    }
    // The unfinished movie is never under the name asked for.
    EXPECT_FALSE(fs::exists(out / "movie.mov"));
    ASSERT_FALSE(names(out).empty());
    // The next run in the same folder, of any command that writes there, clears it.
    encode.args.resize(9); // two frames
    auto done = test::runCommand([&] {
        std::vector<std::string> argv = {tool().string()};
        argv.insert(argv.end(), encode.args.begin(), encode.args.end());
        return argv;
    }());
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(names(out), std::set<std::string>{"movie.mov"});
}

} // namespace lumo
