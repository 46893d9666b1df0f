/*
 * Gives tests their temporary directories, a way to drive the GLib default main context, and child
 * processes run to completion. Directories are placed below whatever HOME holds at the time of the
 * call, so the environment has to be set before the first one is made. Both loop helpers block
 * inside the context and rely on a timeout source of their own to wake it.
 */
#include "TestSupport.h"

#include "Subprocess.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace lumo::test {
namespace fs = std::filesystem;

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::temp_directory_path();
}

fs::path makeTempDir(const std::string& prefix) {
    std::string tmpl = (home() / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the X's in tmpl itself, so tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

bool runMainLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    GMainContext* ctx = g_main_context_default();
    // A ticking source wakes the loop so that the deadline and the predicate are checked.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Checked once before the loop, so a condition that already holds returns true even with a
    // zero timeout.
    bool met = predicate();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(ctx, TRUE);
        met = predicate();
    }
    g_source_remove(tick);
    return met;
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    bool done = false;
    guint id = g_timeout_add(
        static_cast<guint>(duration.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &done);
    (void)id;
    // The callback writes to done on this stack frame, so the frame must not be left before it has
    // run.
    while (!done) {
        g_main_context_iteration(g_main_context_default(), TRUE);
    }
}

fs::path sourceDir() {
    return LUMO_SOURCE_DIR;
}
fs::path buildDir() {
    return LUMO_BINARY_DIR;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    SpawnOptions options;
    options.argv = argv;
    options.captureOutput = true;
    auto process = Subprocess::spawn(options, &result.err);
    // Without a process, exitCode keeps its initial -1.
    if (process) {
        result.exitCode = process->communicate(result.out, result.err);
    }
    return result;
}

std::filesystem::path makeKeyPair(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& algorithm) {
    auto key = dir / (name + ".pem");
    auto made = runCommand({"openssl", "genpkey", "-algorithm", algorithm, "-out", key.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    made = runCommand({"openssl", "pkey", "-in", key.string(), "-pubout", "-out",
                       (dir / (name + ".pub.pem")).string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return key;
}

} // namespace lumo::test
