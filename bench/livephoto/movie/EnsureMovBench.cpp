// The container change of an imported clip, `lumo-tool ensure-mov`, of a 10 s 1080p Matroska
// H.264 movie with B-frames (its first packets carry no decode time), against
// `ffmpeg -c copy` into a .mov: wall time and peak resident size, medians of rounds that alternate.
// A second source carries Opus sound, which a QuickTime movie cannot hold: there the peer copies
// the pictures and converts the sound to AAC (`-c:v copy -c:a aac`), as ensure-mov does.
#include "CommandTiming.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using lumo::bench::median;
using lumo::bench::runCommand;

namespace {

bool makeSource(const fs::path& out, const char* sound) {
    return runCommand({"ffmpeg",
                       "-nostdin",
                       "-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=size=1920x1080:rate=30:duration=10",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=440:sample_rate=48000:duration=10",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "veryfast",
                       "-bf",
                       "3",
                       "-c:a",
                       sound,
                       out.string()})
               .ms >= 0;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    fs::path dir = lumo::bench::newTempDir("lumo-ensure-mov-bench");
    if (dir.empty()) {
        return 1;
    }
    struct Case {
        const char* name;
        const char* sound;
        std::vector<std::string> peerCodecs;
    } cases[] = {
        {"h264 b-frames + aac", "aac", {"-c", "copy"}},
        {"h264 b-frames + opus", "libopus", {"-c:v", "copy", "-c:a", "aac"}},
    };
    int failures = 0;
    for (const auto& c : cases) {
        fs::path source = dir / "source.mkv";
        if (!makeSource(source, c.sound)) {
            std::fprintf(stderr, "cannot make the source movie with ffmpeg\n");
            return 1;
        }
        fs::path ours = dir / "ours.mov", peer = dir / "peer.mov";
        std::vector<double> peerMs, oursMs, peerMb, oursMb;
        for (int i = 0; i < rounds + 1; ++i) {
            std::vector<std::string> peerCommand = {"ffmpeg", "-nostdin", "-v",           "error",
                                                    "-y",     "-i",       source.string()};
            peerCommand.insert(peerCommand.end(), c.peerCodecs.begin(), c.peerCodecs.end());
            peerCommand.push_back(peer.string());
            auto p = runCommand(peerCommand);
            auto o = runCommand({LUMO_TOOL_BINARY, "ensure-mov", source.string(), "--name",
                                 "clip.mkv", "--out", ours.string()});
            if (p.ms < 0 || o.ms < 0) {
                std::fprintf(stderr, "%s: a run failed (ffmpeg %.1f, ensure-mov %.1f)\n", c.name,
                             p.ms, o.ms);
                ++failures;
                break;
            }
            if (i == 0) {
                continue; // warm-up: page cache
            }
            peerMs.push_back(p.ms);
            oursMs.push_back(o.ms);
            peerMb.push_back(p.peakMb);
            oursMb.push_back(o.peakMb);
        }
        if (peerMs.empty()) {
            continue;
        }
        double mp = median(peerMs), mo = median(oursMs);
        std::printf("%s (%.1f MB source, %d rounds)\n", c.name, fs::file_size(source) / 1e6,
                    rounds);
        std::printf("  ffmpeg               : %7.1f ms, peak resident %6.1f MB\n", mp,
                    median(peerMb));
        std::printf("  lumo-tool ensure-mov : %7.1f ms, peak resident %6.1f MB, time ratio %.2f\n",
                    mo, median(oursMb), mo / mp);
    }
    fs::remove_all(dir);
    return failures ? 1 : 0;
}
