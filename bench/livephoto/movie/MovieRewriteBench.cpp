// Wall time of the Live Photo metadata rewrite (samples copied, still-image-time track and content
// identifier added) of a 3 s 1440x1080 H.264 movie, against `ffmpeg -c copy` into a new .mov. Both
// run as commands (lumo-tool live-wrap with a target of the movie's own proportions, so no
// re-framing) and the rewrite also runs in process; rounds alternate, medians and their ratios are
// printed.
#include "CommandTiming.h"
#include "livephoto/LivePhotoMovie.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds of wall time of a command, negative on failure.
double timed(const std::vector<std::string>& command) {
    return lumo::bench::runCommand(command).ms;
}

double inProcess(const fs::path& source) {
    auto start = Clock::now();
    bool done = false;
    std::optional<fs::path> out;
    lumo::LivePhotoMovie::addMetadata(source, "BENCH000-0000-4000-8000-000000000000",
                                      [&](lumo::Result<fs::path> movie) {
                                          out = movie.optional();
                                          done = true;
                                      });
    while (!done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (out) {
        fs::remove(*out);
    }
    return out ? ms : -1;
}

using lumo::bench::median;

void removeOutputs(const fs::path& dir) {
    for (auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("lumo-live-", 0) == 0) {
            fs::remove(e.path());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    fs::path dir = lumo::bench::newTempDir("lumo-movie-bench");
    if (dir.empty()) {
        return 1;
    }
    // Our outputs land here (the temporary directory of the rewrite).
    ::setenv("TMPDIR", dir.c_str(), 1);
    fs::path source = dir / "source.mp4";
    if (timed({"ffmpeg",
               "-nostdin",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc2=size=1440x1080:rate=30:duration=3",
               "-c:v",
               "libx264",
               "-profile:v",
               "high",
               "-b:v",
               "20M",
               "-bf",
               "2",
               "-g",
               "30",
               source.string()}) < 0) {
        std::fprintf(stderr, "cannot make the source movie with ffmpeg\n");
        return 1;
    }
    std::printf("source: %s, %.1f MB\n", source.c_str(), fs::file_size(source) / 1e6);
    fs::path copy = dir / "copy.mov";
    std::vector<double> peer, command, library, peerStart, toolStart;
    for (int i = 0; i < rounds + 1; ++i) {
        double p = timed({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-c",
                          "copy", copy.string()});
        double c = timed({LUMO_TOOL_BINARY, "live-wrap", source.string(), "--id",
                          "BENCH000-0000-4000-8000-000000000000", "--target", "1440x1080"});
        double l = inProcess(source);
        // Start-up alone, to show how much of each command is process and library loading.
        double ps = timed({"ffmpeg", "-nostdin", "-v", "error", "-version"});
        double ts = timed({LUMO_TOOL_BINARY, "live-inspect", source.string()});
        removeOutputs(dir);
        if (p < 0 || c < 0 || l < 0) {
            std::fprintf(stderr, "a run failed (ffmpeg %.1f, lumo-tool %.1f, in process %.1f)\n", p,
                         c, l);
            return 1;
        }
        if (i == 0) {
            continue; // warm-up: caches and page cache
        }
        peer.push_back(p);
        command.push_back(c);
        library.push_back(l);
        peerStart.push_back(ps);
        toolStart.push_back(ts);
    }
    double mp = median(peer), mc = median(command), ml = median(library);
    std::printf("rounds: %d\n", rounds);
    std::printf("ffmpeg -c copy           : %7.1f ms (median)\n", mp);
    std::printf("lumo-tool live-wrap      : %7.1f ms (median)  ratio %.2f\n", mc, mc / mp);
    std::printf("rewrite in process       : %7.1f ms (median)  ratio %.2f\n", ml, ml / mp);
    std::printf("start-up alone: ffmpeg -version %.1f ms, lumo-tool live-inspect %.1f ms\n",
                median(peerStart), median(toolStart));
    fs::remove_all(dir);
    return 0;
}
