// The model reader on the real model, on files written by FlatBuffers' builder, and on damaged
// files (cut, corrupted, and the fuzz corpus).
#include "personmask/ModelGraph.h"
#include "personmask/PersonModel.h"
#include "personmask/ReferenceKernels.h"
#include "personmask/TfliteModel.h"
#include "personmask/XnnExecutor.h"

#include "ModelFiles.h"
#include "TestImages.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace lumo::personmask {
namespace {

using test::FbModel;

// The view borrows the string's storage, so the string has to outlive every use of the span.
std::span<const uint8_t> span(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A function that returns a value cannot use the ASSERT macros, so a missing model is recorded as
// a failure here and readFile then throws on the path it cannot open, which ends the test.
std::string realModelBytes() {
    auto file = PersonModel::locate();
    EXPECT_FALSE(file.empty()) << "the model is missing: run scripts/setup.sh";
    return test::readFile(file);
}

// Reads and, when that works, builds the graph; the reason of the first refusal, or "".
std::string refusal(const std::string& bytes) {
    auto read = tflite::read(span(bytes));
    if (!read) {
        // Both stages must explain a refusal. The empty string is this helper's sign for an
        // accepted file, so a refusal without text would look like success to the callers.
        EXPECT_FALSE(read.error().empty());
        return read.error();
    }
    // Only a file that was read gets this far, and its reason leaves by the same route as the
    // reader's, so the table of cases below can expect a refusal from either stage.
    if (auto graph = buildGraph(*read); !graph) {
        EXPECT_FALSE(graph.error().empty());
        return graph.error();
    }
    return "";
}

TEST(PersonMaskReader, ReadsTheRealModel) {
    auto bytes = realModelBytes();
    auto read = tflite::read(span(bytes));
    ASSERT_TRUE(read) << read.error();
    const auto& m = *read;
    EXPECT_EQ(m.operators.size(), 246u);
    EXPECT_EQ(m.tensors.size(), 360u);
    // A code that never occurs is created with a count of 0 when it is looked up below, so it
    // fails its comparison like any other wrong count.
    std::map<tflite::OpCode, int> counts;
    for (const auto& op : m.operators) {
        counts[op.code]++;
    }
    using tflite::OpCode;
    // The eleven expected counts add up to the 246 operators checked above, so an operator of any
    // other kind would upset one of these lines.
    EXPECT_EQ(counts[OpCode::Dequantize], 110);
    EXPECT_EQ(counts[OpCode::Conv2d], 43);
    EXPECT_EQ(counts[OpCode::Relu], 22);
    EXPECT_EQ(counts[OpCode::Add], 14);
    EXPECT_EQ(counts[OpCode::HardSwish], 11);
    EXPECT_EQ(counts[OpCode::DepthwiseConv2d], 11);
    EXPECT_EQ(counts[OpCode::Logistic], 11);
    EXPECT_EQ(counts[OpCode::AveragePool2d], 10);
    EXPECT_EQ(counts[OpCode::Mul], 10);
    EXPECT_EQ(counts[OpCode::ResizeBilinear], 3);
    EXPECT_EQ(counts[OpCode::TransposeConvBias], 1);
    ASSERT_EQ(m.inputs.size(), 1u);
    EXPECT_EQ(m.tensors[size_t(m.inputs[0])].shape, (std::vector<int>{1, 256, 256, 3}));
    // The transposed convolution: custom options SAME, stride 2 x 2.
    const auto& last = m.operators[244];
    // Index 244 of 246 is the last operator but one; one more follows it.
    EXPECT_EQ(last.code, OpCode::TransposeConvBias);
    EXPECT_EQ(last.padding, tflite::Padding::Same);
    EXPECT_EQ(last.strideW, 2);
    EXPECT_EQ(last.strideH, 2);

    auto graph = buildGraph(m);
    ASSERT_TRUE(graph) << graph.error();
    // The 110 DEQUANTIZE operators leave no nodes behind, because their results become constants
    // of the graph, which leaves 136 nodes.
    EXPECT_EQ(graph->nodes.size(), 246u - 110u);
}

TEST(PersonMaskReader, BuiltModelReadsAndRuns) {
    auto bytes = test::buildModelFile(test::smallModel());
    auto read = tflite::read(span(bytes));
    ASSERT_TRUE(read) << read.error();
    // Operator 0 is the DEQUANTIZE of the filter, so the convolution sits at 1, HARD_SWISH at 2
    // and the resize at 3. In the graph the numbering shifts down by one and the convolution is
    // node 0.
    const auto& conv = read->operators[1];
    EXPECT_EQ(conv.code, tflite::OpCode::Conv2d);
    EXPECT_EQ(conv.strideW, 2);
    EXPECT_EQ(conv.padding, tflite::Padding::Same);
    EXPECT_EQ(read->operators[2].code, tflite::OpCode::HardSwish);
    EXPECT_TRUE(read->operators[3].halfPixelCenters);

    auto graph = buildGraph(*read);
    ASSERT_TRUE(graph) << graph.error();
    ASSERT_EQ(graph->nodes.size(), 3u);
    // The float16 filter arrives as float32 with its exact values.
    const auto& filter = graph->values[size_t(graph->nodes[0].filter)].constant;
    // Two output channels times a 3 x 3 kernel times three input channels make 54 weights.
    ASSERT_EQ(filter.size(), 54u);
    // Eighths this small are exact in half precision, so widening to float32 loses nothing and
    // exact equality is the right comparison.
    EXPECT_EQ(filter[0], -3.f / 8.f);
    EXPECT_EQ(filter[6], 3.f / 8.f);
    // SAME on 5 with kernel 3 and stride 2: one row and column of padding on each side.
    EXPECT_EQ(graph->nodes[0].padTop, 1);
    // The output has ceil(5 / 2) = 3 rows, which span (3 - 1) * 2 + 3 = 7 input rows. That is two
    // more than the 5 present, so one goes on each side.
    EXPECT_EQ(graph->nodes[0].padBottom, 1);

    // The executor takes a shared graph, so it gets a copy and the local graph stays available for
    // the reference run below.
    auto shared = std::make_shared<const Graph>(*graph);
    auto created = XnnExecutor::create(shared);
    ASSERT_TRUE(created) << created.error();
    auto exec = std::move(created).value();
    // 75 is the input shape 1 x 5 x 5 x 3 multiplied out; the 72 expected further down is 1 x 6 x
    // 6 x 2.
    std::vector<float> input(75);
    for (size_t i = 0; i < input.size(); ++i) {
        // Gives 0.0 to 1.0 in steps of 0.1. The period of 11 is no multiple of the three channels,
        // so each channel sees changing values.
        input[i] = float(i % 11) / 10.f;
    }
    std::vector<float> out(exec->outputSize());
    auto ran = exec->run(input, out);
    ASSERT_TRUE(ran) << ran.error();
    auto expected = reference::run(*graph, input);
    ASSERT_EQ(out.size(), 72u);
    for (size_t i = 0; i < out.size(); ++i) {
        // The two implementations may round differently, so they are compared within a tolerance
        // and not bit by bit.
        EXPECT_NEAR(out[i], expected[i], 1e-4) << i;
    }
}

TEST(PersonMaskReader, RefusesWhatItDoesNotRun) {
    struct Case {
        const char* what;
        std::function<void(FbModel&)> change;
        const char* reason; // a piece of the expected reason
    };
    std::vector<Case> cases = {
        {"another identifier", [](FbModel& m) { m.identifier = "TFL2"; }, "TFL3"},
        {"schema version 2", [](FbModel& m) { m.version = 2; }, "version"},
        {"two subgraphs", [](FbModel& m) { m.subgraphs = 2; }, "subgraph"},
        {"unknown builtin",
         [](FbModel& m) {
             // The fields are deprecated code, builtin code and custom name. Both codes are set to
             // 9, so it does not matter which one a reader consults.
             m.codes[2] = {9, 9, ""};
         },
         "builtin operator 9"},
        {"unknown custom operator",
         [](FbModel& m) {
             // 32 is the schema's CUSTOM code, which leaves the decision to the name.
             m.codes[2] = {32, 32, "MaxUnpooling2D"};
         },
         "MaxUnpooling2D"},
        {"uint8 tensor", [](FbModel& m) { m.tensors[5].type = 3; }, "type"},
        {"buffer index past the end", [](FbModel& m) { m.tensors[1].buffer = 9; }, "buffer"},
        {"buffer of the wrong size", [](FbModel& m) { m.buffers[2].push_back(0); }, "bytes"},
        {"code index past the end", [](FbModel& m) { m.operators[2].code = 7; }, "code"},
        {"tensor index past the end", [](FbModel& m) { m.operators[2].inputs = {40}; }, "tensor"},
        {"convolution without options",
         [](FbModel& m) {
             m.operators[1].optionsType = 0;
             m.operators[1].options.clear();
         },
         "options"},
        {"options of another operator", [](FbModel& m) { m.operators[1].optionsType = 5; },
         "options"},
        {"fused tanh",
         [](FbModel& m) {
             // An option is given as field index, size in bytes and value, so this replaces the
             // entry at position 3 with field 3, one byte, value 4.
             m.operators[1].options[3] = {3, 1, 4};
         },
         "activation"},
        {"zero stride",
         [](FbModel& m) {
             m.operators[1].options[1] = {1, 4, 0};
         },
         "stride"},
        {"float16 filter used directly", [](FbModel& m) { m.operators[1].inputs[1] = 1; },
         "float32"},
        {"declared output of the wrong size",
         [](FbModel& m) {
             // A stride of 2 over 5 x 5 with SAME padding gives 3 x 3, so a declared 2 x 2
             // contradicts the computed shape.
             m.tensors[4].shape = {1, 2, 2, 2};
         },
         "computes"},
        {"dimension of zero",
         [](FbModel& m) {
             m.tensors[5].shape = {1, 0, 3, 2};
         },
         "dimension"},
        {"rank 5",
         [](FbModel& m) {
             // The extra dimension of 1 leaves the element count at 18, so only the rank can be
             // objected to.
             m.tensors[5].shape = {1, 1, 3, 3, 2};
         },
         "rank"},
        {"dequantise of a computed value", [](FbModel& m) { m.operators[0].inputs = {0}; },
         "float16"},
        {"resize without a constant size", [](FbModel& m) { m.tensors[6].buffer = 0; }, "size"},
        {"resize with both sampling flags",
         [](FbModel& m) {
             // The half pixel flag of the small model stays set, so adding field 2 switches on
             // both flags at once.
             m.operators[3].options.push_back({2, 1, 1});
         },
         "align_corners"},
        {"a value read before it is computed",
         [](FbModel& m) { std::swap(m.operators[1], m.operators[2]); }, "before"},
        {"transposed convolution with short options",
         [](FbModel& m) {
             // The name is a supported one here, so the refusal has to come from the options:
             // eight bytes holding the little-endian values 1 and 2, too few for a padding and two
             // strides.
             m.codes[2] = {32, 32, "Convolution2DTransposeBias"};
             m.operators[2].customOptions = {1, 0, 0, 0, 2, 0, 0, 0};
         },
         "custom options"},
    };
    // The unchanged model must pass first. Otherwise the refusals below could come from the
    // fixture and not from the change each case makes.
    ASSERT_EQ(refusal(test::buildModelFile(test::smallModel())), "");
    for (const auto& c : cases) {
        // Each case starts from a fresh model, so changes do not pile up.
        FbModel m = test::smallModel();
        c.change(m);
        auto why = refusal(test::buildModelFile(m));
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": \"" << why << "\"";
    }
}

TEST(PersonMaskReader, RefusesEveryCutOfTheRealModel) {
    auto bytes = realModelBytes();
    // The cuts below subtract up to 100 from an unsigned size, which would wrap around for a very
    // short file.
    ASSERT_GT(bytes.size(), 1000u);
    // A FlatBuffers file starts with a four-byte root offset and a four-byte identifier, so 4, 7,
    // 8 and 9 fall on and around the end of that header.
    std::vector<size_t> cuts = {0,
                                1,
                                4,
                                7,
                                8,
                                9,
                                16,
                                100,
                                bytes.size() / 2,
                                bytes.size() - 100,
                                bytes.size() - 9,
                                bytes.size() - 1};
    // 997 leaves 1 when divided by 4, so successive cuts go through all four alignments.
    for (size_t c = 3; c < bytes.size(); c += 997) {
        cuts.push_back(c);
    }
    for (size_t cut : cuts) {
        // The shortened string dies at the end of this statement, so the result is only tested for
        // success and its contents are left alone.
        auto read = tflite::read(span(bytes.substr(0, cut)));
        EXPECT_FALSE(read) << "cut at " << cut;
    }
}

// Random damage must give a model or a refusal, never a crash or a read outside the file (the
// fuzz target checks the same under AddressSanitizer).
TEST(PersonMaskReader, SurvivesCorruptedFiles) {
    std::vector<std::string> seeds = {realModelBytes(), test::buildModelFile(test::smallModel())};
    // The fixed seed and the plain modulo arithmetic give the same damage on each run, so a
    // failure can be repeated.
    std::mt19937 rng(20240607);
    int accepted = 0, refused = 0;
    for (const auto& seed : seeds) {
        for (int round = 0; round < 300; ++round) {
            std::string bytes = seed;
            int flips = 1 + int(rng() % 8);
            for (int f = 0; f < flips; ++f) {
                // Mostly the structure at the front and the back of the file, where tables live.
                size_t at = rng() % 2
                                ? rng() % std::min<size_t>(bytes.size(), 4096)
                                : bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 8192);
                // The window is capped at the file's size, so a short seed stays in range: with
                // 1000 bytes the back branch gives 999 minus 0 to 999. A position may be hit twice
                // or get its old value back.
                bytes[at] = char(rng());
            }
            (refusal(bytes).empty() ? accepted : refused)++;
        }
    }
    // Accepted files are allowed, since damage to a weight can leave a valid model, but 600 rounds
    // without one refusal would mean that nothing was checked.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(accepted + refused, 600);
}

TEST(PersonMaskReader, ReplaysTheFuzzCorpus) {
    auto dir = test::sourceDir() / "tests/personmask/fuzz/corpus";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The outcome does not matter here; refusal still checks that a rejected file comes with a
        // reason.
        auto bytes = test::readFile(entry.path());
        (void)refusal(bytes);
        ++files;
    }
    // Keeps an emptied corpus folder from passing unnoticed.
    EXPECT_GE(files, 5u);
}

} // namespace
} // namespace lumo::personmask
