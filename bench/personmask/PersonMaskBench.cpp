#include "personmask/MaskPng.h"
#include "personmask/MaskRequest.h"
#include "personmask/PersonMask.h"
#include "personmask/PersonModel.h"
#include "personmask/XnnExecutor.h"

#include "platform/Base64.h"
#include "platform/WorkerPool.h"

#include "PeerTiming.h"
#include "TestImages.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <latch>
#include <map>
#include <thread>

using namespace lumo;
using namespace lumo::personmask;

namespace {

std::shared_ptr<PersonModel> model(unsigned threads) {
    auto m = PersonModel::load(PersonModel::locate(), threads);
    if (!m) {
        std::fprintf(stderr, "cannot load the model: %s\n", m.error().c_str());
        std::exit(1);
    }
    return *m;
}

std::vector<float> photoInput(const PersonModel& m) {
    auto rgb = test::decodeRgb(test::readFile(test::astronautPng()));
    return m.prepare({rgb.width, rgb.height, rgb.width, rgb.height, rgb.pixels});
}

// A 12-megapixel photo of a person (4000 x 3000, JPEG quality 90), as the page would send it. The
// portrait is enlarged, so it gets some grain: a camera's file of that size carries about as much
// detail per pixel (some 5 MB), and the entropy decoding that dominates the decode grows with it.
const std::string& photo12mpBase64() {
    static const std::string text = [] {
        auto rgb =
            test::resizeRgb(test::decodeRgb(test::readFile(test::astronautPng())), 4000, 3000);
        uint32_t seed = 12345;
        for (auto& v : rgb.pixels) {
            seed = seed * 1664525u + 1013904223u;
            int noisy = int(v) + int((seed >> 24) % 25) - 12;
            v = uint8_t(std::clamp(noisy, 0, 255));
        }
        return Base64::encode(test::encodeJpeg(rgb, 90));
    }();
    return text;
}

// Our side and its peer, timed alternately in the same iterations (the peer first every other
// time), so that both see the same moments of a shared machine's load.
struct Pair {
    std::vector<double> ours, peer; // seconds
};
std::map<std::string, Pair>& pairs() {
    static std::map<std::string, Pair> all;
    return all;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename Fn> double seconds(Fn&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ours and peer return the seconds of what they time, so that they can set up untimed first. The
// iteration's time is ours; the peer's median goes into a counter.
template <typename Ours, typename Peer>
void paired(benchmark::State& state, const std::string& name, Ours ours, Peer peer) {
    auto& pair = pairs()[name];
    size_t first = pair.peer.size();
    bool peerFirst = false;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (peerFirst) {
            b = peer();
            a = ours();
        } else {
            a = ours();
            b = peer();
        }
        peerFirst = !peerFirst;
        pair.ours.push_back(a);
        pair.peer.push_back(b);
        state.SetIterationTime(a);
    }
    state.counters["peer_ms"] =
        1e3 * median(std::vector<double>(pair.peer.begin() + long(first), pair.peer.end()));
}

// PersonMask::generate as the dispatcher calls it, n requests at once, each with a text of its
// own moved in (as the dispatcher moves the message's), answered on the main loop.
double generateAndWait(const std::string& text, int n) {
    std::vector<std::string> copies(static_cast<size_t>(n), text);
    return seconds([&] {
        std::atomic<int> done{0};
        for (auto& copy : copies) {
            PersonMask::generate(std::move(copy), [&](Result<PersonMask::Mask>) { done++; });
        }
        while (done < n) {
            g_main_context_iteration(nullptr, TRUE);
        }
    });
}

void inference(benchmark::State& state, unsigned threads) {
    auto m = model(threads);
    auto input = photoInput(*m);
    std::vector<float> out;
    for (auto _ : state) {
        (void)m->infer(input, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Inference256_OneThread(benchmark::State& state) {
    inference(state, 1);
}
BENCHMARK(BM_Inference256_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// One inference on a four-thread XNNPACK pool (as the shell's requests run it when nothing else
// runs on the worker pool) against one on one thread.
void BM_Inference256_FourThreadsVsOne(benchmark::State& state) {
    auto m = model(1);
    auto input = photoInput(*m);
    auto four = XnnExecutor::create(m->graph(), 4);
    auto one = XnnExecutor::create(m->graph(), 1);
    if (!four || !one) {
        state.SkipWithError((!one ? one : four).error().c_str());
        return;
    }
    std::vector<float> out((*one)->outputSize());
    paired(
        state, "inference, four threads / one",
        [&] { return seconds([&] { (void)(*four)->run(input, out); }); },
        [&] { return seconds([&] { (void)(*one)->run(input, out); }); });
}
BENCHMARK(BM_Inference256_FourThreadsVsOne)->Unit(benchmark::kMillisecond)->UseManualTime();

// Independent inferences on every core at once (throughput; one runtime per thread).
void BM_Inference256_EveryCore(benchmark::State& state) {
    auto m = model(1);
    auto input = photoInput(*m);
    unsigned n = std::thread::hardware_concurrency();
    for (auto _ : state) {
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([&] {
                std::vector<float> out;
                (void)m->infer(input, out);
            });
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_Inference256_EveryCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole request: PersonMask::generate (worker pool, then the main queue) against the same work
// on the calling thread (base64, JPEG at reduced scale, inference, mask resampling to
// 1024 x 768, PNG and base64).
void BM_Generate12mp_PoolVsCallingThread(benchmark::State& state) {
    const auto& text = photo12mpBase64();
    auto warm = computeMask(text);
    if (warm.info != "person") {
        state.SkipWithError(warm.info.c_str());
        return;
    }
    paired(
        state, "one request, pool / calling thread", [&] { return generateAndWait(text, 1); },
        [&] { return seconds([&] { benchmark::DoNotOptimize(computeMask(text)); }); });
    state.counters["base64MB"] = double(text.size()) / 1e6;
}
// Two seconds a repetition: enough alternate pairs for medians on a loaded machine.
BENCHMARK(BM_Generate12mp_PoolVsCallingThread)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2);

// Eight requests sent together through generate, against eight side by side on the worker pool
// with a model whose inferences each keep to one thread: shows whether spreading inferences slows
// concurrent requests.
void BM_Generate12mp_EightVsOneThreadEach(benchmark::State& state) {
    const auto& text = photo12mpBase64();
    std::shared_ptr<const PersonModel> single = model(1);
    paired(
        state, "eight requests, generate / one thread each",
        [&] { return generateAndWait(text, 8); },
        [&] {
            return seconds([&] {
                std::latch done(8);
                for (int i = 0; i < 8; ++i) {
                    WorkerPool::async([&] {
                        benchmark::DoNotOptimize(computeMask(text, single));
                        done.count_down();
                    });
                }
                done.wait();
            });
        });
}
BENCHMARK(BM_Generate12mp_EightVsOneThreadEach)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2);

// The parts of the request, to see where its time goes.
void BM_Part_Base64Decode12mp(benchmark::State& state) {
    const auto& text = photo12mpBase64();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64::decodeStrict(text));
    }
}
BENCHMARK(BM_Part_Base64Decode12mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Part_DecodeReduced12mp(benchmark::State& state) {
    auto bytes = *Base64::decodeStrict(photo12mpBase64());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeInputImage(bytes, 256));
    }
}
BENCHMARK(BM_Part_DecodeReduced12mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Part_Prepare256(benchmark::State& state) {
    auto m = model(1);
    auto bytes = *Base64::decodeStrict(photo12mpBase64());
    auto image = *decodeInputImage(bytes, 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(m->prepare(image));
    }
}
BENCHMARK(BM_Part_Prepare256)->Unit(benchmark::kMillisecond)->UseRealTime();

// PNG and base64 of the 12-megapixel photo's own mask (1024 x 768, as floats as the request has
// it); the mask's resampling is not timed alone.
void BM_Part_Png1024(benchmark::State& state) {
    auto answer = computeMask(photo12mpBase64());
    auto png = answer.pngBase64 ? Base64::decodeStrict(*answer.pngBase64) : std::nullopt;
    if (!png) {
        state.SkipWithError("no mask");
        return;
    }
    auto grey = test::decodeRgb(std::string(png->begin(), png->end()));
    std::vector<float> mask(size_t(grey.width) * grey.height);
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = grey.pixels[3 * i] / 255.f;
    }
    MaskBuffer buffer{grey.width, grey.height, size_t(grey.width) * sizeof(float),
                      MaskBuffer::Format::Float32, mask.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pngBase64(buffer));
    }
}
BENCHMARK(BM_Part_Png1024)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv) {
    // Model loading (once per process in the shell) happens outside the timed loops.
    if (auto shared = PersonModel::shared(); !shared) {
        std::fprintf(stderr, "cannot load the model: %s\n", shared.error().c_str());
        return 1;
    }
    std::printf("worker pool: %u threads; load average %s\n", WorkerPool::threadCount(),
                loadAverage().c_str());
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    lumo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nload average %s\n", loadAverage().c_str());
    for (const auto& [name, pair] : pairs()) {
        if (pair.ours.empty()) {
            continue;
        }
        double a = median(pair.ours), b = median(pair.peer);
        double fa = *std::min_element(pair.ours.begin(), pair.ours.end());
        double fb = *std::min_element(pair.peer.begin(), pair.peer.end());
        if (a > 0 && b > 0) {
            std::printf("ratio %s = %.3f (medians %.1f ms / %.1f ms of %zu alternate runs); "
                        "fastest %.1f ms / %.1f ms = %.3f\n",
                        name.c_str(), a / b, a * 1e3, b * 1e3, pair.ours.size(), fa * 1e3, fb * 1e3,
                        fa / fb);
        }
    }
    // Where a request's time goes: each part's median, and what the whole request took.
    struct Part {
        const char* label;
        const char* benchmark;
    };
    const Part parts[] = {{"base64", "BM_Part_Base64Decode12mp"},
                          {"reduced JPEG decode", "BM_Part_DecodeReduced12mp"},
                          {"model input", "BM_Part_Prepare256"},
                          {"inference (one thread)", "BM_Inference256_OneThread"},
                          {"PNG and base64", "BM_Part_Png1024"}};
    std::string line;
    double sum = 0;
    for (const auto& part : parts) {
        double t = reporter.median(part.benchmark);
        sum += t;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%s %.1f ms", line.empty() ? "" : ", ", part.label,
                      t * 1e3);
        line += buf;
    }
    if (auto it = pairs().find("one request, pool / calling thread"); it != pairs().end()) {
        std::printf(
            "12 MP request: %s; parts %.1f ms, whole request %.1f ms on the calling thread, "
            "%.1f ms through generate\n",
            line.c_str(), sum * 1e3, median(it->second.peer) * 1e3, median(it->second.ours) * 1e3);
    }
    return 0;
}
