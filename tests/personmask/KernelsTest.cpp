// The XNNPACK executor against the reference kernels: one node at a time on random data, then the
// whole person model.
#include "personmask/PersonModel.h"
#include "personmask/ReferenceKernels.h"
#include "personmask/XnnExecutor.h"

#include "platform/WorkerPool.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace lumo::personmask {
namespace {

// A run's outcome as an assertion that names the reason it failed.
::testing::AssertionResult succeeded(const Result<>& outcome) {
    // Lets ASSERT_TRUE print the error text, which a plain test of the result as true or false
    // would not show.
    if (outcome) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << outcome.error();
}

constexpr float inf = std::numeric_limits<float>::infinity();

// A one-node graph: value 0 is the input, value 1 the output, then the constants.
struct OneNode {
    Graph graph;
    // The fixed seed repeats the same constants and input on every run, so a failure can be
    // reproduced. The numbers depend on the order of the value() calls, as all draw from this one
    // generator.
    std::mt19937 rng{1234};

    // Appends a value and returns its index, which is how nodes refer to it. Only constants get
    // data, spread evenly between -scale and scale; the others carry just a shape.
    int value(std::vector<int> shape, bool constant = false, float scale = 1.f) {
        Value v;
        v.shape = std::move(shape);
        v.isConstant = constant;
        if (constant) {
            std::uniform_real_distribution<float> d(-scale, scale);
            v.constant.resize(size_t(elementCount(v.shape)));
            for (auto& x : v.constant) {
                x = d(rng);
            }
        }
        graph.values.push_back(std::move(v));
        return int(graph.values.size()) - 1;
    }
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. make adds the constants it needs to the graph and returns the node; the test itself
// fills in the node's input and output.
struct Case {
    const char* name;
    std::vector<int> input;
    std::vector<int> output;
    std::function<Node(OneNode&)> make;
};

// GoogleTest finds this by its name and the type's namespace, and prints the case's name instead
// of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A square window with equal strides. pad0 goes to the top and left, pad1 to the bottom and right,
// so uneven padding can be expressed.
Node window(NodeKind kind, int k, int stride, int pad0, int pad1) {
    Node n;
    n.kind = kind;
    n.kernelH = n.kernelW = k;
    n.strideH = n.strideW = stride;
    n.padTop = n.padLeft = pad0;
    n.padBottom = n.padRight = pad1;
    return n;
}

// Shapes are batch, height, width, channels. Filters start with the output channels and end with
// the input channels, except for depthwise ones, which start with 1 and end with the output
// channels. A window gives (input + padding - kernel) / stride + 1 positions, rounded down: the
// 3x3 average pool makes (9 + 2 - 3) / 2 + 1 = 5 from 9.
std::vector<Case> cases() {
    return {
        {"conv3x3Stride2Same",
         {1, 16, 16, 3},
         {1, 8, 8, 16},
         [](OneNode& g) {
             // Padding only at the bottom and right keeps the halving exact: (16 + 1 - 3) / 2 + 1
             // = 8.
             Node n = window(NodeKind::Conv2d, 3, 2, 0, 1);
             n.filter = g.value({16, 3, 3, 3}, true);
             n.bias = g.value({16}, true);
             return n;
         }},
        {"conv1x1",
         {1, 8, 8, 24},
         {1, 8, 8, 40},
         [](OneNode& g) {
             // With a 1x1 kernel there are no neighbours: each output pixel mixes the 24 channels
             // of one input pixel into 40.
             Node n = window(NodeKind::Conv2d, 1, 1, 0, 0);
             n.filter = g.value({40, 1, 1, 24}, true);
             n.bias = g.value({40}, true);
             return n;
         }},
        {"conv3x3DilatedRelu6NoBias",
         {1, 12, 12, 5},
         {1, 12, 12, 7},
         [](OneNode& g) {
             // Dilation 2 spreads the three taps over five pixels, so two pixels of padding on
             // each side keep the size: 12 + 4 - 5 + 1 = 12. The bias is left unset, and the
             // result is clipped to 0..6.
             Node n = window(NodeKind::Conv2d, 3, 1, 2, 2);
             n.dilationH = n.dilationW = 2;
             n.filter = g.value({7, 3, 3, 5}, true);
             n.outputMin = 0;
             n.outputMax = 6;
             return n;
         }},
        {"conv3x3ValidStride2",
         {1, 15, 11, 4},
         {1, 7, 5, 6},
         [](OneNode& g) {
             // No padding, and sides that differ, so mixing up height and width would show: (15 -
             // 3) / 2 + 1 = 7 and (11 - 3) / 2 + 1 = 5.
             Node n = window(NodeKind::Conv2d, 3, 2, 0, 0);
             n.filter = g.value({6, 3, 3, 4}, true);
             n.bias = g.value({6}, true);
             return n;
         }},
        {"depthwise3x3Stride2",
         {1, 16, 16, 8},
         {1, 8, 8, 8},
         [](OneNode& g) {
             // Each channel is filtered on its own, so the filter has one 3x3 plane for each of
             // the 8 channels.
             Node n = window(NodeKind::DepthwiseConv2d, 3, 2, 0, 1);
             n.filter = g.value({1, 3, 3, 8}, true);
             n.bias = g.value({8}, true);
             return n;
         }},
        {"depthwise5x5Same",
         {1, 9, 9, 6},
         {1, 9, 9, 6},
         [](OneNode& g) {
             // Two pixels on each side make up for the 5x5 kernel at stride 1: 9 + 4 - 5 + 1 = 9.
             Node n = window(NodeKind::DepthwiseConv2d, 5, 1, 2, 2);
             n.filter = g.value({1, 5, 5, 6}, true);
             n.bias = g.value({6}, true);
             return n;
         }},
        {"depthwiseMultiplier2",
         {1, 6, 6, 3},
         {1, 6, 6, 6},
         [](OneNode& g) {
             Node n = window(NodeKind::DepthwiseConv2d, 3, 1, 1, 1);
             // Every input channel yields two outputs, so 3 channels need 6 filter planes and 6
             // bias values.
             n.depthMultiplier = 2;
             n.filter = g.value({1, 3, 3, 6}, true);
             n.bias = g.value({6}, true);
             return n;
         }},
        {"transposeConv2x2Stride2",
         {1, 8, 8, 16},
         {1, 16, 16, 1},
         [](OneNode& g) {
             // A transposed convolution grows the picture to (input - 1) * stride + kernel -
             // padding, here 7 * 2 + 2 = 16. Kernel and stride are equal, so the stamped blocks do
             // not overlap.
             Node n = window(NodeKind::TransposeConv, 2, 2, 0, 0);
             n.filter = g.value({1, 2, 2, 16}, true);
             n.bias = g.value({1}, true);
             return n;
         }},
        {"transposeConv3x3Stride2Cropped",
         {1, 5, 7, 4},
         {1, 10, 14, 3},
         [](OneNode& g) {
             // Here padding crops the result: 4 * 2 + 3 - 1 = 10 rows and 6 * 2 + 3 - 1 = 14
             // columns. The blocks overlap by one pixel, where their contributions add up.
             Node n = window(NodeKind::TransposeConv, 3, 2, 0, 1);
             n.filter = g.value({3, 3, 3, 4}, true);
             n.bias = g.value({3}, true);
             return n;
         }},
        {"transposeConv4x4Stride2Padded",
         {1, 4, 4, 2},
         {1, 8, 8, 2},
         [](OneNode& g) {
             // Cropped by one pixel on every side: 3 * 2 + 4 - 2 = 8.
             Node n = window(NodeKind::TransposeConv, 4, 2, 1, 1);
             n.filter = g.value({2, 4, 4, 2}, true);
             n.bias = g.value({2}, true);
             return n;
         }},
        {"globalAveragePool",
         {1, 16, 16, 24},
         {1, 1, 1, 24},
         [](OneNode&) { return window(NodeKind::AveragePool2d, 16, 16, 0, 0); }},
        {"averagePool3x3Stride2Same",
         {1, 9, 9, 4},
         {1, 5, 5, 4},
         [](OneNode&) { return window(NodeKind::AveragePool2d, 3, 2, 1, 1); }},
        {"addSameShape",
         {1, 6, 6, 8},
         {1, 6, 6, 8},
         [](OneNode& g) {
             // The second operand is a constant of the full shape, so no broadcasting takes part.
             Node n;
             n.kind = NodeKind::Add;
             n.input2 = g.value({1, 6, 6, 8}, true);
             return n;
         }},
        {"mulChannelBroadcast",
         {1, 6, 6, 8},
         {1, 6, 6, 8},
         [](OneNode& g) {
             // One factor for each channel, applied at all 36 positions.
             Node n;
             n.kind = NodeKind::Mul;
             n.input2 = g.value({1, 1, 1, 8}, true);
             return n;
         }},
        {"addRelu",
         {1, 4, 4, 3},
         {1, 4, 4, 3},
         [](OneNode& g) {
             // A shape of rank one lines up with the last dimension, so this is one summand for
             // each of the 3 channels. The lower bound of 0 clips negative sums.
             Node n;
             n.kind = NodeKind::Add;
             n.input2 = g.value({3}, true);
             n.outputMin = 0;
             return n;
         }},
        {"hardSwish",
         {1, 8, 8, 16},
         {1, 8, 8, 16},
         [](OneNode&) {
             // Hard swish bends at -3 and 3; the test's input from -4 to 4 reaches past both.
             Node n;
             n.kind = NodeKind::HardSwish;
             return n;
         }},
        {"relu",
         {1, 8, 8, 16},
         {1, 8, 8, 16},
         [](OneNode&) {
             Node n;
             n.kind = NodeKind::Relu;
             return n;
         }},
        {"logistic",
         {1, 1, 1, 32},
         {1, 1, 1, 32},
         [](OneNode&) {
             Node n;
             n.kind = NodeKind::Logistic;
             return n;
         }},
        {"resizeHalfPixel",
         {1, 5, 7, 3},
         {1, 10, 14, 3},
         [](OneNode&) {
             // Pixels are sampled at their centres: output row 0 reads from 0.5 * 5 / 10 - 0.5 =
             // -0.25, which lies before the first row and is held at the edge.
             Node n;
             n.kind = NodeKind::ResizeBilinear;
             n.newHeight = 10;
             n.newWidth = 14;
             n.halfPixelCenters = true;
             return n;
         }},
        {"resizeAlignCorners",
         {1, 4, 4, 2},
         {1, 7, 9, 2},
         [](OneNode&) {
             // First and last pixels of both pictures coincide, so the steps are 3 / 6 = 0.5 in
             // rows and 3 / 8 = 0.375 in columns.
             Node n;
             n.kind = NodeKind::ResizeBilinear;
             n.newHeight = 7;
             n.newWidth = 9;
             n.alignCorners = true;
             return n;
         }},
        {"resizeLegacy",
         {1, 4, 6, 2},
         {1, 8, 9, 2},
         [](OneNode&) {
             // With neither flag set, an output index is simply scaled by input / output: row 7
             // reads from 7 * 4 / 8 = 3.5, past the last row 3, and is held there.
             Node n;
             n.kind = NodeKind::ResizeBilinear;
             n.newHeight = 8;
             n.newWidth = 9;
             return n;
         }},
    };
}

class NodeAgainstReference : public testing::TestWithParam<Case> {};

// Builds the graph for one case, runs the same input through both implementations and compares the
// largest deviation of a single element.
TEST_P(NodeAgainstReference, XnnpackMatches) {
    const Case& c = GetParam();
    OneNode g;
    // These two calls must come before make, which appends its constants: the node and the graph
    // refer to input and output as 0 and 1.
    g.value(c.input);
    g.value(c.output);
    Node n = c.make(g);
    n.input = 0;
    n.output = 1;
    g.graph.nodes.push_back(n);
    g.graph.input = 0;
    g.graph.output = 1;
    // A case whose shapes do not fit stops here with the reason, before either implementation runs
    // it.
    auto checked = validate(g.graph);
    ASSERT_TRUE(checked) << checked.error();

    std::vector<float> input(size_t(elementCount(c.input)));
    // Both signs are needed to exercise the clipping in the activation cases.
    std::uniform_real_distribution<float> d(-4.f, 4.f);
    for (auto& x : input) {
        x = d(g.rng);
    }
    auto expected = reference::run(g.graph, input);
    auto graph = std::make_shared<const Graph>(g.graph);
    auto created = XnnExecutor::create(graph);
    ASSERT_TRUE(created) << created.error();
    auto exec = std::move(created).value();
    // The filler lies far from any expected result, so an element the executor left unwritten
    // would show up as a large deviation.
    std::vector<float> actual(exec->outputSize(), -999.f);
    ASSERT_TRUE(succeeded(exec->run(input, actual)));
    ASSERT_EQ(actual.size(), expected.size());
    float worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::abs(actual[i] - expected[i]));
    }
    // Floating-point sums depend on the order of the additions, so a small deviation is allowed
    // instead of asking for equality.
    EXPECT_LT(worst, 1e-3f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(PersonMask, NodeAgainstReference, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PersonMaskGraph, RefusesShapesThatDoNotFit) {
    struct Bad {
        const char* what;
        std::function<void(Graph&)> spoil;
    };
    // Each entry breaks one thing in the graph built below, where value 1 is the output, 2 the
    // filter and 3 the bias. Examples: an output of 15 channels against 16 filters, a top padding
    // as large as the 3x3 kernel, a bias index of 99 among four values, or a minimum of 1 above a
    // maximum of 0.
    std::vector<Bad> table = {
        {"output size",
         [](Graph& g) {
             g.values[1].shape = {1, 8, 8, 15};
         }},
        {"filter channels",
         [](Graph& g) {
             g.values[2].shape = {16, 3, 3, 4};
         }},
        {"padding beyond the kernel", [](Graph& g) { g.nodes[0].padTop = 3; }},
        {"missing bias value", [](Graph& g) { g.nodes[0].bias = 99; }},
        {"filter not constant", [](Graph& g) { g.values[2].isConstant = false; }},
        {"reads its own output", [](Graph& g) { g.nodes[0].input = 1; }},
        {"empty bounds", [](Graph& g) { g.nodes[0].outputMin = 1, g.nodes[0].outputMax = 0; }},
    };
    // The graph is built anew for each entry, so one defect cannot hide behind another.
    for (const auto& bad : table) {
        OneNode g;
        g.value({1, 16, 16, 3});
        g.value({1, 8, 8, 16});
        Node n = window(NodeKind::Conv2d, 3, 2, 0, 1);
        n.filter = g.value({16, 3, 3, 3}, true);
        n.bias = g.value({16}, true);
        n.input = 0;
        n.output = 1;
        g.graph.nodes.push_back(n);
        g.graph.input = 0;
        g.graph.output = 1;
        // Proves that the graph is accepted as built, so the later refusal is due to the change
        // alone.
        auto checked = validate(g.graph);
        ASSERT_TRUE(checked) << checked.error();
        bad.spoil(g.graph);
        EXPECT_FALSE(validate(g.graph)) << bad.what;
        // Creating the executor must fail too, so a caller who did not call validate first is
        // still turned down.
        EXPECT_FALSE(XnnExecutor::create(std::make_shared<const Graph>(g.graph))) << bad.what;
    }
}

// Half floats have 1 sign bit, 5 exponent bits with a bias of 15 and 10 fraction bits. 0x3555 has
// exponent 13 and fraction 341: 2^-2 * (1 + 341 / 1024) = 0.333251953125. 0x7bff is the largest
// finite value and 0x0001 the smallest subnormal one. For 0x8000 the sign bit is tested, because
// -0 compares equal to 0.
TEST(PersonMaskGraph, HalfToFloat) {
    EXPECT_EQ(halfToFloat(0x3c00), 1.0f);
    EXPECT_EQ(halfToFloat(0xc000), -2.0f);
    EXPECT_EQ(halfToFloat(0x7bff), 65504.0f);
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
    EXPECT_TRUE(std::isinf(halfToFloat(0x7c00)));
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
    EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
}

// Gives null if loading failed. GoogleTest's ASSERT macros work only in functions returning void,
// so this one uses EXPECT, and callers must assert on the pointer before using it.
std::shared_ptr<PersonModel> realModel() {
    auto file = PersonModel::locate();
    EXPECT_FALSE(file.empty()) << "the model is missing: run scripts/setup.sh";
    auto model = PersonModel::load(file);
    EXPECT_TRUE(model) << model.error();
    return model.optional().value_or(nullptr);
}

// Prepares the photo with the model's own code, so that the executor and the reference kernels get
// the same input.
std::vector<float> astronautInput(const PersonModel& model) {
    auto rgb = test::decodeRgb(test::readFile(test::astronautPng()));
    InputImage image{rgb.width, rgb.height, rgb.width, rgb.height, rgb.pixels};
    return model.prepare(image);
}

// Runs the model's own graph through the reference kernels and through infer, so errors that build
// up from node to node are covered as well.
TEST(PersonMaskModel, WholeModelMatchesReference) {
    auto model = realModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->inputWidth(), 256);
    EXPECT_EQ(model->inputHeight(), 256);
    // A photo and a noise picture: real activations and unusual ones.
    std::vector<std::vector<float>> inputs = {astronautInput(*model)};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.f, 1.f);
    // Takes the photo input's length, so the noise fits the model, and then fills it with values
    // from 0 to 1.
    inputs.emplace_back(inputs[0].size());
    for (auto& x : inputs.back()) {
        x = d(rng);
    }
    for (const auto& input : inputs) {
        auto expected = reference::run(*model->graph(), input);
        std::vector<float> actual;
        ASSERT_TRUE(succeeded(model->infer(input, actual)));
        ASSERT_EQ(actual.size(), size_t(256 * 256));
        ASSERT_EQ(expected.size(), actual.size());
        double worst = 0;
        for (size_t i = 0; i < actual.size(); ++i) {
            worst = std::max(worst, double(std::abs(actual[i] - expected[i])));
            // The output is one value for each of the 256 x 256 pixels, and each must lie in 0..1.
            ASSERT_TRUE(actual[i] >= 0 && actual[i] <= 1) << i;
        }
        // Twice the limit for a single node, as rounding differences pile up through the graph.
        EXPECT_LT(worst, 2e-3);
    }
}

// Six threads share one model, three rounds each. A run that disturbed another's buffers would
// change the result or fail.
TEST(PersonMaskModel, ConcurrentRunsGiveTheSameResult) {
    auto model = realModel();
    ASSERT_TRUE(model);
    auto input = astronautInput(*model);
    std::vector<float> single;
    ASSERT_TRUE(succeeded(model->infer(input, single)));
    constexpr int threads = 6;
    std::vector<std::vector<float>> results(threads);
    // Counts of int, not bool: std::vector<bool> packs neighbours into shared words, so threads
    // writing different entries would race. With int, each thread has a slot to itself and needs
    // no lock.
    std::vector<int> ok(threads, 0);
    {
        // std::jthread joins when it is destroyed, so the end of this block waits for all workers
        // before the results are read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value, since the loop goes on changing it while the thread runs.
            workers.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    ok[size_t(t)] += model->infer(input, results[size_t(t)]) ? 1 : 0;
                }
            });
        }
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(ok[size_t(t)], 3);
        // Exact equality is asked for here, unlike in the comparisons with the reference. Each
        // round overwrites the buffer, so it is the last round's output that is compared.
        EXPECT_EQ(results[size_t(t)], single) << t;
    }
}

// Compares a model loaded for four threads with one loaded by default, which runs on one. infer
// reports through its third argument how many threads it used.
TEST(PersonMaskModel, ThreadPoolGivesTheSameResult) {
    auto loaded = PersonModel::load(PersonModel::locate(), 4);
    ASSERT_TRUE(loaded) << loaded.error();
    auto pooled = *loaded;
    auto model = realModel();
    ASSERT_TRUE(model);
    auto input = astronautInput(*model);
    std::vector<float> a, b;
    unsigned threads = 0;
    ASSERT_TRUE(succeeded(model->infer(input, a, &threads)));
    EXPECT_EQ(threads, 1u);
    ASSERT_TRUE(succeeded(pooled->infer(input, b, &threads)));
    EXPECT_EQ(threads, 4u); // the worker pool is idle here
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Splitting the work may change the rounding, so the outputs need only be close.
        ASSERT_NEAR(a[i], b[i], 1e-4) << i;
    }
}

// With the worker pool's cores taken, an inference keeps to the calling thread; with them free
// again, it spreads once more.
TEST(PersonMaskModel, InferenceSpreadsOnlyOverFreeCores) {
    auto loaded = PersonModel::load(PersonModel::locate(), 4);
    ASSERT_TRUE(loaded) << loaded.error();
    auto pooled = *loaded;
    auto input = astronautInput(*pooled);
    std::vector<float> reference;
    ASSERT_TRUE(succeeded(pooled->infer(input, reference)));

    // With fewer workers the four-thread run expected at the end could not be relied on.
    ASSERT_GE(WorkerPool::threadCount(), 4u);
    // The blocking jobs hold references to these locals, so the test must not leave this scope
    // normally before the jobs are done.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<unsigned> busy = 0;
    // All but two workers: fewer than the three a four-thread run needs besides the caller.
    unsigned taken = WorkerPool::threadCount() - 2;
    // Each job occupies a worker until release is set. With 8 workers, 6 are taken and 2 stay
    // idle.
    for (unsigned i = 0; i < taken; ++i) {
        WorkerPool::async([&] {
            ++busy;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            --busy;
        });
    }
    // A queued job does not occupy a worker yet, so the idle count is meaningful only once all of
    // them have started.
    while (busy < taken) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(WorkerPool::idleCount(), 2u);
    unsigned threads = 0;
    std::vector<float> crowded;
    ASSERT_TRUE(succeeded(pooled->infer(input, crowded, &threads)));
    EXPECT_EQ(threads, 1u);
    {
        // Setting the flag under the mutex keeps a job from missing the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // busy drops while a job still holds the lock, so the idle count is awaited too: the jobs have
    // then finished with the locals, and all workers are free for the next run.
    while (busy > 0 || WorkerPool::idleCount() < WorkerPool::threadCount()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<float> free;
    ASSERT_TRUE(succeeded(pooled->infer(input, free, &threads)));
    EXPECT_EQ(threads, 4u);
    ASSERT_EQ(crowded.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        // However many threads ran it, the mask must come out the same within rounding.
        ASSERT_NEAR(crowded[i], reference[i], 1e-4) << i;
        ASSERT_NEAR(free[i], reference[i], 1e-4) << i;
    }
}

// Beside other work on the worker pool (here one more request, blocked), an inference keeps to one
// thread, asked from a pool job as PersonMask::generate does or from elsewhere; a pool job that is
// alone on the pool spreads.
TEST(PersonMaskModel, InferenceKeepsToOneThreadBesideOtherWork) {
    auto loaded = PersonModel::load(PersonModel::locate(), 4);
    ASSERT_TRUE(loaded) << loaded.error();
    auto pooled = *loaded;
    auto input = astronautInput(*pooled);
    // A worker may still be winding up its job after the result has arrived, so idleness is
    // awaited instead of assumed.
    auto waitForIdlePool = [] {
        while (WorkerPool::idleCount() < WorkerPool::threadCount()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // Runs the inference as a pool job and blocks until it is done. The job can therefore use the
    // caller's buffer and the local count by reference, and the count is written before it is
    // returned.
    auto inferOnPool = [&](std::vector<float>& out) {
        unsigned threads = 0;
        std::promise<Result<>> ok;
        WorkerPool::async([&] { ok.set_value(pooled->infer(input, out, &threads)); });
        EXPECT_TRUE(succeeded(ok.get_future().get()));
        return threads;
    };
    // Work left over from before would count as company and hold the first run to one thread.
    waitForIdlePool();
    std::vector<float> alone;
    // The job itself occupies a worker, and that alone must not keep it from spreading.
    EXPECT_EQ(inferOnPool(alone), 4u);

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> started = false;
    WorkerPool::async([&] {
        started = true;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    // The request has to be running, not just queued, before the idle workers are counted.
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The calling thread counts as one of the four, so three idle workers are enough.
    ASSERT_GE(WorkerPool::idleCount() + 1,
              4u); // the cores are there; it is the company that counts
    std::vector<float> besideOnPool, besideHere;
    // Asked from a pool job first, then from the test's own thread: both must stay on one thread
    // while the other request is blocked.
    EXPECT_EQ(inferOnPool(besideOnPool), 1u);
    unsigned threads = 0;
    ASSERT_TRUE(succeeded(pooled->infer(input, besideHere, &threads)));
    EXPECT_EQ(threads, 1u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The blocked job uses the local mutex and condition variable, so it has to be finished before
    // they go out of scope.
    waitForIdlePool();
    ASSERT_EQ(besideOnPool.size(), alone.size());
    for (size_t i = 0; i < alone.size(); ++i) {
        ASSERT_NEAR(besideOnPool[i], alone[i], 1e-4) << i;
        ASSERT_NEAR(besideHere[i], alone[i], 1e-4) << i;
    }
}

} // namespace
} // namespace lumo::personmask
