// A 12-megapixel JPEG (4032x3024, made by ffmpeg here) re-encoded as HEIC at quality 0.9 with the
// identifier: LivePhotoExport::prepare against heif-enc -q 90, for two contents (ffmpeg's test
// pattern with noise, and smooth gradients). Beside the times: the sizes of both results and their
// SSIM against the source, read back by heif-convert and measured by ffmpeg, so that a speed-up
// that costs quality shows.

#include "PeerTiming.h"
#include "livephoto/StillPreparation.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The position in this array is the benchmarks' argument and the number in every file name:
// content 1 is still1.jpg, ours1.heic and peer1.heic. A further entry also needs an Arg on both
// benchmarks and a pair in main.
constexpr std::array<const char*, 2> contents = {
    "testsrc2=size=4032x3024,noise=alls=10:allf=t",
    "gradients=size=4032x3024:seed=7",
};

fs::path workDir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("lumo-prepare-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            if (!lumo::bench::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", contents[i],
                                   "-frames:v", "1", "-q:v", "2",
                                   (d / ("still" + std::to_string(i) + ".jpg")).string()}))
                std::fprintf(stderr, "could not make still %zu\n", i);
        }
        return d;
    }();
    return dir;
}

fs::path still(int content) {
    return workDir() / ("still" + std::to_string(content) + ".jpg");
}

fs::path ours(int content) {
    return workDir() / ("ours" + std::to_string(content) + ".heic");
}

fs::path peer(int content) {
    return workDir() / ("peer" + std::to_string(content) + ".heic");
}

// The result is copied to ours(content) because main measures size and SSIM only after all the
// benchmarks have run. Each iteration overwrites the last copy, so the figures belong to the final
// repetition.
void BM_Prepare(benchmark::State& state) {
    const int content = int(state.range(0));
    for (auto _ : state) {
        auto prepared = lumo::LivePhotoExport::prepare(still(content), "still.jpg",
                                                       "7D3A2C1B-0E9F-4A8B-8C7D-6E5F4A3B2C1D");
        state.PauseTiming(); // what follows is the bench's own
        // Getting the source path back means nothing was re-encoded; copying it would put a JPEG
        // into the size and SSIM comparison.
        if (prepared.file == still(content))
            state.SkipWithError("prepare fell back to the source");
        else
            fs::copy_file(prepared.file, ours(content), fs::copy_options::overwrite_existing);
        state.ResumeTiming();
    }
}

void BM_HeifEnc(benchmark::State& state) {
    const int content = int(state.range(0));
    for (auto _ : state)
        lumo::bench::runPeer(
            state, {"heif-enc", "-q", "90", still(content).string(), "-o", peer(content).string()});
}

// SSIM ("All") of a HEIC against the source JPEG, or -1.
double ssim(const fs::path& heic, const fs::path& source) {
    // The PNG lies beside its HEIC under the same stem (ours0.heic gives ours0.png), so our result
    // and the peer's do not overwrite each other.
    fs::path png = heic;
    png.replace_extension(".png");
    if (!lumo::bench::run({"heif-convert", heic.string(), png.string()}))
        return -1;
    lumo::test::SpawnOptions options;
    // No -v error here, unlike the other ffmpeg calls: the SSIM summary is an info-level log line
    // on stderr and would be silenced with it.
    options.argv = {"ffmpeg", "-nostdin", "-i", png.string(), "-i", source.string(),
                    "-lavfi", "ssim",     "-f", "null",       "-"};
    options.captureOutput = true;
    auto ffmpeg = lumo::test::Subprocess::spawn(options);
    std::string out, err;
    if (!ffmpeg || ffmpeg->communicate(out, err) != 0)
        return -1;
    // The last match is taken because the summary comes at the end of the log. From "All:0.987654
    // (19.08)" the 4 skips "All:" and atof stops at the space, giving 0.987654.
    auto at = err.rfind("All:");
    return at == std::string::npos ? -1 : std::atof(err.c_str() + at + 4);
}

} // namespace

BENCHMARK(BM_Prepare)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeifEnc)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    int rc = lumo::bench::runAndCompare(
        argc, argv, {{"BM_Prepare/0", "BM_HeifEnc/0"}, {"BM_Prepare/1", "BM_HeifEnc/1"}});
    for (int c = 0; c < int(contents.size()); ++c) {
        // A benchmark that was filtered out or failed leaves no file, and file_size would throw on
        // it.
        if (!fs::exists(ours(c)) || !fs::exists(peer(c)))
            continue;
        // A ratio below 1 means ours is smaller: 2.0 MB against 2.5 MB prints 0.800. An SSIM of
        // -1.0000 means the measurement failed.
        std::printf("content %d (%s): size ours %.2f MB, heif-enc %.2f MB (ratio %.3f); SSIM ours "
                    "%.4f, heif-enc %.4f\n",
                    c, contents[std::size_t(c)], fs::file_size(ours(c)) / 1e6,
                    fs::file_size(peer(c)) / 1e6,
                    double(fs::file_size(ours(c))) / double(fs::file_size(peer(c))),
                    ssim(ours(c), still(c)), ssim(peer(c), still(c)));
    }
    std::error_code ec;
    // This comes last since the loop above still reads the stills and results. With the error
    // code, a failed removal does not throw and rc is still returned.
    fs::remove_all(workDir(), ec);
    return rc;
}
