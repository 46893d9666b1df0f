#include "personmask/MaskPng.h"
#include "personmask/MaskRequest.h"
#include "personmask/PersonMask.h"
#include "personmask/PersonModel.h"

#include "platform/Base64.h"
#include "platform/WorkerPool.h"

#include "PeerTiming.h"
#include "TestImages.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

using namespace lumo;
using namespace lumo::personmask;

namespace {

std::shared_ptr<PersonModel> model(unsigned threads) {
    std::string error;
    auto m = PersonModel::load(PersonModel::locate(), &error, threads);
    if (!m) {
        std::fprintf(stderr, "cannot load the model: %s\n", error.c_str());
        std::exit(1);
    }
    return m;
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

void inference(benchmark::State& state, unsigned threads) {
    auto m = model(threads);
    auto input = photoInput(*m);
    std::vector<float> out;
    for (auto _ : state) {
        m->infer(input, out, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Inference256_OneThread(benchmark::State& state) {
    inference(state, 1);
}
BENCHMARK(BM_Inference256_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// One inference spread over XNNPACK's thread pool, as the shell's requests do when the worker
// pool has the cores free.
void BM_Inference256_Spread(benchmark::State& state) {
    auto m = model(unsigned(state.range(0)));
    auto input = photoInput(*m);
    std::vector<float> out;
    unsigned threads = 0;
    for (auto _ : state) {
        m->infer(input, out, nullptr, &threads);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Inference256_Spread)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
                m->infer(input, out, nullptr);
            });
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_Inference256_EveryCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole request on the calling thread: base64, JPEG at reduced scale, inference, mask
// resampling to 1024 x 768, PNG and base64.
void BM_Request12mp_OneThread(benchmark::State& state) {
    const auto& text = photo12mpBase64();
    auto warm = computeMask(text);
    if (warm.info != "person") {
        state.SkipWithError(warm.info.c_str());
        return;
    }
    for (auto _ : state) {
        auto out = computeMask(text);
        benchmark::DoNotOptimize(out.pngBase64);
    }
    state.counters["base64MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_Request12mp_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// PersonMask::generate as the dispatcher calls it: worker pool, then the main queue; several at
// once are sent together, as a page may.
void BM_Generate12mp_Pool(benchmark::State& state) {
    const auto& text = photo12mpBase64();
    int requests = int(state.range(0));
    for (auto _ : state) {
        std::atomic<int> done{0};
        for (int i = 0; i < requests; ++i) {
            PersonMask::generate(text, [&](Result<PersonMask::Mask>) { done++; });
        }
        while (done < requests) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * requests);
}
BENCHMARK(BM_Generate12mp_Pool)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight requests side by side on the worker pool with a model whose inferences each keep to one
// thread: the peer that shows whether spreading inferences slows concurrent requests.
void BM_Requests12mp_Pool8_OneThreadEach(benchmark::State& state) {
    const auto& text = photo12mpBase64();
    std::shared_ptr<const PersonModel> single = model(1);
    for (auto _ : state) {
        std::latch done(8);
        for (int i = 0; i < 8; ++i) {
            WorkerPool::async([&] {
                benchmark::DoNotOptimize(computeMask(text, single));
                done.count_down();
            });
        }
        done.wait();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 8);
}
BENCHMARK(BM_Requests12mp_Pool8_OneThreadEach)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The mask's resampling is not timed alone; PNG and base64 of a 1024 x 768 float mask with soft
// edges are.
void BM_Part_Png1024(benchmark::State& state) {
    const int w = 1024, h = 768;
    std::vector<float> mask(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float d = std::hypot(float(x - w / 2) / (w / 3), float(y - h / 2) / (h / 3));
            mask[size_t(y) * w + size_t(x)] = std::clamp(1.5f - d, 0.f, 1.f);
        }
    }
    MaskBuffer buffer{w, h, size_t(w) * sizeof(float), MaskBuffer::Format::Float32, mask.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pngBase64(buffer));
    }
}
BENCHMARK(BM_Part_Png1024)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Model loading (once per process in the shell) happens outside the timed loops.
    std::string error;
    if (!PersonModel::shared(&error)) {
        std::fprintf(stderr, "cannot load the model: %s\n", error.c_str());
        return 1;
    }
    std::printf("worker pool: %u threads\n", WorkerPool::threadCount());
    return lumo::bench::runAndCompare(
        argc, argv,
        {{"BM_Generate12mp_Pool/1/", "BM_Request12mp_OneThread"},
         {"BM_Inference256_Spread/4/", "BM_Inference256_OneThread"},
         {"BM_Generate12mp_Pool/8/", "BM_Requests12mp_Pool8_OneThreadEach"}});
}
