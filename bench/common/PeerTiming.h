#pragma once

// Shared by the media benchmarks: runs our operation and a command-line peer with their
// repetitions interleaved, and prints the median wall times and their ratio.

#include "Subprocess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lumo::bench {

// Collects the real time of every benchmark run by name, for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                seconds_[run.benchmark_name()].push_back(run.GetAdjustedRealTime() / 1e3);
        ConsoleReporter::ReportRuns(runs);
    }
    // Median of the repetitions of a benchmark whose name starts with prefix.
    double median(const std::string& prefix) const {
        for (const auto& [name, values] : seconds_)
            if (name.rfind(prefix, 0) == 0) {
                auto v = values;
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            }
        return 0;
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

// Runs a program to its end with its outputs discarded; whether it succeeded.
inline bool run(const std::vector<std::string>& argv) {
    test::SpawnOptions options;
    options.argv = argv;
    auto process = test::Subprocess::spawn(options);
    return process && process->wait() == 0;
}

inline void runPeer(benchmark::State& state, const std::vector<std::string>& argv) {
    if (!run(argv))
        state.SkipWithError(("peer failed: " + argv.front()).c_str());
}

inline int runAndCompare(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Repetitions of ours and the peer interleaved, so that both see the same machine load.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [ours, peer] : pairs) {
        double a = reporter.median(ours), b = reporter.median(peer);
        if (a > 0 && b > 0)
            std::printf("ratio %s / %s = %.3f (%.3f s / %.3f s)\n", ours.c_str(), peer.c_str(),
                        a / b, a, b);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace lumo::bench
