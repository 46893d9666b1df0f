#include "PersonModel.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace lumo::personmask {
namespace fs = std::filesystem;
namespace {

constexpr const char* modelName = "selfie_segmentation.tflite";

// Averages blocks of k by k pixels (the last, partial blocks over what they hold), so that the
// bilinear stretch that follows samples a picture at most about twice the model's size.
InputImage boxReduce(const InputImage& in, int k) {
    InputImage out;
    out.width = in.width;
    out.height = in.height;
    out.pixelsWidth = (in.pixelsWidth + k - 1) / k;
    out.pixelsHeight = (in.pixelsHeight + k - 1) / k;
    out.rgb.resize(size_t(out.pixelsWidth) * out.pixelsHeight * 3);
    std::vector<uint32_t> sums(size_t(out.pixelsWidth) * 3);
    std::vector<uint32_t> counts(static_cast<size_t>(out.pixelsWidth));
    for (int oy = 0; oy < out.pixelsHeight; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
        int y1 = std::min(in.pixelsHeight, (oy + 1) * k);
        for (int y = oy * k; y < y1; ++y) {
            const uint8_t* row = in.rgb.data() + size_t(y) * in.pixelsWidth * 3;
            for (int x = 0; x < in.pixelsWidth; ++x) {
                size_t ox = size_t(x / k);
                sums[3 * ox] += row[3 * x];
                sums[3 * ox + 1] += row[3 * x + 1];
                sums[3 * ox + 2] += row[3 * x + 2];
                counts[ox] += 1;
            }
        }
        uint8_t* dst = out.rgb.data() + size_t(oy) * out.pixelsWidth * 3;
        for (size_t ox = 0; ox < size_t(out.pixelsWidth); ++ox) {
            for (int c = 0; c < 3; ++c) {
                dst[3 * ox + c] = uint8_t((sums[3 * ox + c] + counts[ox] / 2) / counts[ox]);
            }
        }
    }
    return out;
}

Result<std::shared_ptr<PersonModel>> loadShared() {
    fs::path file = PersonModel::locate();
    if (file.empty()) {
        return Error{"找不到人物分割模型 " + std::string(modelName)};
    }
    // Four threads bring one inference close to its best; more gain little on a network this
    // small. A machine with few cores keeps them for requests side by side.
    unsigned cores = WorkerPool::threadCount();
    return PersonModel::load(file, cores >= 8 ? 4u : cores >= 4 ? 2u : 1u);
}

} // namespace

fs::path PersonModel::locate() {
    std::error_code ec;
    if (const char* env = std::getenv("LUMO_PERSON_MODEL"); env && *env) {
        return fs::is_regular_file(env, ec) ? fs::path(env) : fs::path();
    }
    fs::path exe = Paths::executableDirectory();
    std::vector<fs::path> candidates = {
        exe / "models" / modelName, exe.parent_path() / "share" / "lumo" / "models" / modelName};
#ifdef LUMO_PERSON_MODEL_BUILD_DIR
    // Programs of the build tree (tests, benchmarks) use the build's copy; installed ones never
    // reach back into the tree they were built in.
    fs::path buildModels(LUMO_PERSON_MODEL_BUILD_DIR);
    auto inTree = exe.lexically_relative(buildModels.parent_path());
    if (!inTree.empty() && *inTree.begin() != "..") {
        candidates.push_back(buildModels / modelName);
    }
#endif
    for (const auto& c : candidates) {
        if (fs::is_regular_file(c, ec)) {
            return c;
        }
    }
    return {};
}

Result<std::shared_ptr<PersonModel>> PersonModel::shared() {
    static std::mutex mutex;
    static std::shared_ptr<PersonModel> model;
    std::lock_guard lock(mutex);
    if (!model) {
        auto loaded = loadShared();
        if (!loaded) {
            return loaded;
        }
        model = *loaded;
    }
    return model;
}

Result<std::shared_ptr<PersonModel>> PersonModel::load(const fs::path& file, unsigned threads) {
    auto fail = [&](const std::string& why) -> Result<std::shared_ptr<PersonModel>> {
        return Error{"人物分割模型无法使用（" + file.filename().string() + "：" + why + "）"};
    };
    auto bytes = Files::read(file, uint64_t(64) << 20);
    if (!bytes) {
        return fail("无法读取");
    }
    auto read =
        tflite::read(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!read) {
        return fail(read.error());
    }
    auto graph = buildGraph(*read);
    if (!graph) {
        return fail(graph.error());
    }
    const auto& in = graph->values[size_t(graph->input)].shape;
    const auto& out = graph->values[size_t(graph->output)].shape;
    // What the pre- and post-processing assume: one RGB picture in, one probability per pixel out.
    if (in.size() != 4 || in[0] != 1 || in[3] != 3 || out.size() != 4 || out[0] != 1 ||
        out[1] != in[1] || out[2] != in[2] || out[3] != 1) {
        return fail("输入或输出的形状不是 [1,H,W,3] 与 [1,H,W,1]");
    }
    auto model = std::make_shared<PersonModel>();
    model->inputHeight_ = in[1];
    model->inputWidth_ = in[2];
    model->graph_ = std::make_shared<const Graph>(std::move(graph).value());
    auto executor = XnnExecutor::create(model->graph_, 1);
    if (!executor) {
        return fail(executor.error());
    }
    model->executor_ = std::move(executor).value();
    if (threads > 1) {
        auto parallel = XnnExecutor::create(model->graph_, threads);
        if (!parallel) {
            return fail(parallel.error());
        }
        model->parallel_ = std::move(parallel).value();
    }
    return model;
}

std::vector<float> PersonModel::prepare(const InputImage& source) const {
    const InputImage* image = &source;
    InputImage reduced;
    int k = std::min(source.pixelsWidth / inputWidth_, source.pixelsHeight / inputHeight_) / 2;
    if (k >= 2) {
        reduced = boxReduce(source, k);
        image = &reduced;
    }
    const int pw = image->pixelsWidth, ph = image->pixelsHeight;
    // Decoded pixels per model pixel: the decoded picture, reduced or not, covers the whole image.
    const double sx = double(pw) / inputWidth_;
    const double sy = double(ph) / inputHeight_;
    std::vector<int> x0(static_cast<size_t>(inputWidth_)), x1(static_cast<size_t>(inputWidth_));
    std::vector<float> tx(static_cast<size_t>(inputWidth_));
    for (int u = 0; u < inputWidth_; ++u) {
        double x = std::clamp((u + 0.5) * sx - 0.5, 0.0, double(pw - 1));
        x0[size_t(u)] = int(x);
        x1[size_t(u)] = std::min(x0[size_t(u)] + 1, pw - 1);
        tx[size_t(u)] = float(x - x0[size_t(u)]);
    }
    std::vector<float> input(size_t(inputWidth_) * inputHeight_ * 3);
    const float norm = 1.f / 255.f;
    for (int v = 0; v < inputHeight_; ++v) {
        double y = std::clamp((v + 0.5) * sy - 0.5, 0.0, double(ph - 1));
        int y0 = int(y), y1 = std::min(y0 + 1, ph - 1);
        float ty = float(y - y0);
        const uint8_t* r0 = image->rgb.data() + size_t(y0) * pw * 3;
        const uint8_t* r1 = image->rgb.data() + size_t(y1) * pw * 3;
        float* dst = input.data() + size_t(v) * inputWidth_ * 3;
        for (int u = 0; u < inputWidth_; ++u) {
            size_t a = size_t(x0[size_t(u)]) * 3, b = size_t(x1[size_t(u)]) * 3;
            float t = tx[size_t(u)];
            for (int c = 0; c < 3; ++c) {
                float top = r0[a + c] + (float(r0[b + c]) - r0[a + c]) * t;
                float bottom = r1[a + c] + (float(r1[b + c]) - r1[a + c]) * t;
                dst[3 * u + c] = (top + (bottom - top) * ty) * norm;
            }
        }
    }
    return input;
}

Result<> PersonModel::infer(std::span<const float> input, std::vector<float>& probabilities,
                            unsigned* threadsUsed) const {
    probabilities.resize(executor_->outputSize());
    // Only a lone job spreads. Beside other requests the finish of the whole batch does not move,
    // and XNNPACK's threads, which spin while they wait between operators, take the cores those
    // requests run on (eight at once took 1.2 to 1.3 times as long). The calling thread is one of
    // the thread pool's, so it needs threads - 1 free cores besides.
    if (parallel_ && WorkerPool::otherJobCount() == 0 &&
        WorkerPool::idleCount() + 1 >= parallel_->threads()) {
        if (auto ran = parallel_->runIfIdle(input, probabilities)) {
            if (threadsUsed) {
                *threadsUsed = parallel_->threads();
            }
            return *ran;
        }
    }
    if (threadsUsed) {
        *threadsUsed = 1;
    }
    return executor_->run(input, probabilities);
}

} // namespace lumo::personmask
