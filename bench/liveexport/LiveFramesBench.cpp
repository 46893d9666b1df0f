// 120 frames of 1440x1080 JPEG (moving test pattern with film-like noise, made by ffmpeg here)
// into an H.264 High QuickTime movie at 20 Mbit/s with a key frame every 30 frames: our encoder
// against ffmpeg's image-sequence pipeline with libx264 at its default preset and at ours.

#include "PeerTiming.h"
#include "liveexport/LiveFrames.h"
#include "platform/Files.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The folder is made on the first call and the same path is returned afterwards. That first call
// also runs ffmpeg, so both benchmarks reach it before their timed loops: one through loadFrames,
// the other while building its command line. The process id keeps runs side by side apart.
fs::path workDir() {
    static fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("lumo-liveframes-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        // A failure is only reported here; the folder is returned all the same, and loadFrames
        // then finds few frames or none.
        if (!lumo::bench::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=1440x1080:rate=30,noise=alls=10:allf=t", "-frames:v",
                               "120", "-q:v", "2", (d / "f%03d.jpg").string()}))
            std::fprintf(stderr, "could not make the frames\n");
        return d;
    }();
    return dir;
}

std::vector<std::vector<uint8_t>> loadFrames() {
    std::vector<std::vector<uint8_t>> frames;
    // ffmpeg numbers an image sequence from 1, so the files run from f001.jpg to f120.jpg.
    for (int i = 1; i <= 120; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.jpg", i);
        auto bytes = lumo::Files::read(workDir() / name);
        // A frame that cannot be read is left out, so the result can be shorter than 120.
        if (bytes)
            frames.emplace_back(bytes->begin(), bytes->end());
    }
    return frames;
}

void BM_LiveFramesEncode(benchmark::State& state) {
    auto frames = loadFrames();
    for (auto _ : state) {
        // The frames are given by value, as the coordinator hands them over.
        state.PauseTiming();
        // The encoder takes the vector by move, so each iteration needs a fresh copy, made while
        // the clock stands still.
        auto copy = frames;
        state.ResumeTiming();
        if (!lumo::LiveFrames::encodeNow(std::move(copy), 1440, 1080, 30, workDir() / "ours.mov"))
            state.SkipWithError("encode failed");
    }
}

void peer(benchmark::State& state, const std::string& preset) {
    std::vector<std::string> argv = {
        "ffmpeg",     "-v",     "error", "-y",
        "-framerate", "30",     "-i",    (workDir() / "f%03d.jpg").string(),
        "-c:v",       "libx264"};
    // With an empty preset the option is left out altogether and libx264 picks its own default.
    if (!preset.empty()) {
        argv.insert(argv.end(), {"-preset", preset});
    }
    // These options describe the output, so they must stand after the input and before the output
    // path.
    argv.insert(argv.end(), {"-profile:v", "high", "-b:v", "20M", "-g", "30", "-pix_fmt", "yuv420p",
                             "-f", "mov", (workDir() / "peer.mov").string()});
    for (auto _ : state)
        lumo::bench::runPeer(state, argv);
}
void BM_FfmpegDefaultPreset(benchmark::State& state) {
    peer(state, "");
}
void BM_FfmpegFasterPreset(benchmark::State& state) {
    peer(state, "faster");
}

} // namespace

// Wall time is what compares here, since the peer's work happens in a child process whose
// processor time is not this one's.
BENCHMARK(BM_LiveFramesEncode)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegDefaultPreset)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegFasterPreset)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    int rc = lumo::bench::runAndCompare(argc, argv,
                                        {{"BM_LiveFramesEncode", "BM_FfmpegDefaultPreset"},
                                         {"BM_LiveFramesEncode", "BM_FfmpegFasterPreset"}});
    std::error_code ec;
    fs::remove_all(workDir(), ec);
    return rc;
}
