// A 12-megapixel JPEG (4032x3024, a test pattern with noise, made by ffmpeg here) re-encoded as
// HEIC at quality 0.9 with the identifier: LivePhotoExport::prepare against heif-enc -q 90.

#include "PeerTiming.h"
#include "livephoto/StillPreparation.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path workDir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("lumo-prepare-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        if (!lumo::bench::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=4032x3024,noise=alls=10:allf=t", "-frames:v", "1",
                               "-q:v", "2", (d / "still.jpg").string()}))
            std::fprintf(stderr, "could not make the still\n");
        return d;
    }();
    return dir;
}

void BM_Prepare(benchmark::State& state) {
    fs::path still = workDir() / "still.jpg";
    for (auto _ : state) {
        auto prepared = lumo::LivePhotoExport::prepare(still, "still.jpg",
                                                       "7D3A2C1B-0E9F-4A8B-8C7D-6E5F4A3B2C1D");
        if (prepared.file == still)
            state.SkipWithError("prepare fell back to the source");
    }
}

void BM_HeifEnc(benchmark::State& state) {
    for (auto _ : state)
        lumo::bench::runPeer(state, {"heif-enc", "-q", "90", (workDir() / "still.jpg").string(),
                                     "-o", (workDir() / "peer.heic").string()});
}

} // namespace

BENCHMARK(BM_Prepare)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeifEnc)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    int rc = lumo::bench::runAndCompare(argc, argv, {{"BM_Prepare", "BM_HeifEnc"}});
    std::error_code ec;
    fs::remove_all(workDir(), ec);
    return rc;
}
