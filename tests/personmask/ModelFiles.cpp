/*
 * Builds small TensorFlow Lite model files in memory, writing the FlatBuffers tables by field
 * number without generated schema classes. A description in an FbModel goes in, and buildModelFile
 * turns it into the finished bytes; smallModel supplies a description of a working four-step
 * network that a test can use as it is or alter first. The byte helpers pack constant values into
 * the raw form that model buffers hold. Data is written from the inside out: vectors and strings
 * first, then the tables that refer to them, and the root last.
 */
#include "ModelFiles.h"

#include <flatbuffers/flatbuffers.h>

#include <cmath>
#include <cstring>

namespace lumo::test {
namespace {

// A vtable begins with two 16-bit sizes, followed by one 16-bit entry per field. Field 0 is
// therefore at 4 and field 3 at 10.
flatbuffers::voffset_t slot(int field) {
    return flatbuffers::voffset_t(4 + 2 * field);
}

uint16_t toHalf(float f) {
    // Exact for the small values the tests use (normal range, at most 10 mantissa bits).
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint32_t sign = (bits >> 16) & 0x8000;
    // The exponent moves from a bias of 127 to one of 15. For 0.375, which is 1.5 * 2^-2, that is
    // 125 - 127 + 15 = 13; with the mantissa 0x200 the result is 0x3600.
    int exponent = int((bits >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = (bits >> 13) & 0x3ff;
    // Zero has an exponent field of 0, which the shift of bias would turn into -112, so it is
    // handled apart and keeps only its sign.
    if ((bits & 0x7fffffff) == 0) {
        return uint16_t(sign);
    }
    return uint16_t(sign | (uint32_t(exponent) << 10) | mantissa);
}

} // namespace

std::vector<uint8_t> float32Bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    // The bytes are copied in the machine's own order, which fits the little-endian model format
    // on a little-endian machine.
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<uint8_t> float16Bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        uint16_t h = toHalf(values[i]);
        std::memcpy(out.data() + 2 * i, &h, 2);
    }
    return out;
}

std::vector<uint8_t> int32Bytes(const std::vector<int32_t>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::string buildModelFile(const FbModel& m) {
    flatbuffers::FlatBufferBuilder b;
    using Off = flatbuffers::Offset<void>;

    std::vector<Off> buffers;
    for (const auto& data : m.buffers) {
        // FlatBuffers can't create a vector while a table is open, so the data goes in before
        // StartTable. The same order is kept for each table below. Empty data leaves the field
        // out, which differs from an empty vector.
        auto bytes = data.empty() ? flatbuffers::Offset<flatbuffers::Vector<uint8_t>>()
                                  : b.CreateVector(data);
        auto start = b.StartTable();
        if (!data.empty()) {
            b.AddOffset(slot(0), bytes);
        }
        buffers.push_back(Off(b.EndTable(start)));
    }

    std::vector<Off> codes;
    for (const auto& c : m.codes) {
        auto custom = c.custom.empty() ? flatbuffers::Offset<flatbuffers::String>()
                                       : b.CreateString(c.custom);
        auto start = b.StartTable();
        // No default value is passed to AddElement, so even a 0 is stored in the file.
        b.AddElement<int8_t>(slot(0), c.deprecated);
        if (!c.custom.empty()) {
            b.AddOffset(slot(1), custom);
        }
        b.AddElement<int32_t>(slot(2), 1);
        b.AddElement<int32_t>(slot(3), c.builtin);
        codes.push_back(Off(b.EndTable(start)));
    }

    std::vector<Off> tensors;
    for (const auto& t : m.tensors) {
        auto shape = b.CreateVector(t.shape);
        auto name = b.CreateString(t.name);
        auto start = b.StartTable();
        b.AddOffset(slot(0), shape);
        b.AddElement<int8_t>(slot(1), t.type);
        b.AddElement<uint32_t>(slot(2), t.buffer);
        b.AddOffset(slot(3), name);
        tensors.push_back(Off(b.EndTable(start)));
    }

    std::vector<Off> operators;
    for (const auto& o : m.operators) {
        Off options;
        if (!o.options.empty()) {
            auto start = b.StartTable();
            for (const auto& f : o.options) {
                // The stored width has to match the field's type in the schema, because a reader
                // takes it as fixed: one byte for flags and small enums, four for the rest.
                if (f.size == 1) {
                    b.AddElement<int8_t>(slot(f.index), int8_t(f.value));
                } else {
                    b.AddElement<int32_t>(slot(f.index), f.value);
                }
            }
            options = Off(b.EndTable(start));
        }
        auto inputs = b.CreateVector(o.inputs);
        auto outputs = b.CreateVector(o.outputs);
        auto custom = o.customOptions.empty() ? flatbuffers::Offset<flatbuffers::Vector<uint8_t>>()
                                              : b.CreateVector(o.customOptions);
        auto start = b.StartTable();
        b.AddElement<uint32_t>(slot(0), o.code);
        b.AddOffset(slot(1), inputs);
        b.AddOffset(slot(2), outputs);
        // Type 0 means no options, and the field is then left out.
        if (o.optionsType) {
            b.AddElement<uint8_t>(slot(3), o.optionsType);
        }
        if (!options.IsNull()) {
            b.AddOffset(slot(4), options);
        }
        if (!o.customOptions.empty()) {
            b.AddOffset(slot(5), custom);
        }
        operators.push_back(Off(b.EndTable(start)));
    }

    std::vector<Off> subgraphs;
    for (int i = 0; i < m.subgraphs; ++i) {
        // Each subgraph refers to the same finished tensors and operators. FlatBuffers allows
        // shared offsets, so a higher count adds subgraphs without copying their tables.
        auto t = b.CreateVector(tensors);
        auto in = b.CreateVector(m.inputs);
        auto out = b.CreateVector(m.outputs);
        auto ops = b.CreateVector(operators);
        auto start = b.StartTable();
        b.AddOffset(slot(0), t);
        b.AddOffset(slot(1), in);
        b.AddOffset(slot(2), out);
        b.AddOffset(slot(3), ops);
        subgraphs.push_back(Off(b.EndTable(start)));
    }

    auto codeVector = b.CreateVector(codes);
    auto subgraphVector = b.CreateVector(subgraphs);
    auto bufferVector = b.CreateVector(buffers);
    auto start = b.StartTable();
    b.AddElement<uint32_t>(slot(0), m.version);
    b.AddOffset(slot(1), codeVector);
    b.AddOffset(slot(2), subgraphVector);
    // Field 3 is skipped and reads as absent, so the buffers go in field 4.
    b.AddOffset(slot(4), bufferVector);
    auto root = Off(b.EndTable(start));
    // Finish needs an identifier of exactly four characters. Any other length produces a file
    // without one.
    b.Finish(root, m.identifier.size() == 4 ? m.identifier.c_str() : nullptr);
    // The length is passed because the data contains zero bytes. The copy is needed because the
    // builder frees its memory on return.
    return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

FbModel smallModel() {
    FbModel m;
    // Codes: DEQUANTIZE 6, CONV_2D 3, HARD_SWISH 117 (only in the int32 field), RESIZE_BILINEAR 23.
    m.codes = {{6, 6, ""}, {3, 3, ""}, {0, 117, ""}, {23, 23, ""}};
    std::vector<float> filter(2 * 3 * 3 * 3);
    for (size_t i = 0; i < filter.size(); ++i) {
        // The values run from -3/8 to 3/8 in steps of 1/8, which a half float holds exactly, so
        // the dequantized filter equals the original.
        filter[i] = float(int(i % 7) - 3) / 8.f;
    }
    m.buffers.push_back(float16Bytes(filter));         // 1
    m.buffers.push_back(float32Bytes({0.5f, -0.25f})); // 2
    m.buffers.push_back(int32Bytes({6, 6}));           // 3
    m.tensors = {
        {{1, 5, 5, 3}, 0, 0, "input"},    // 0
        {{2, 3, 3, 3}, 1, 1, "filter16"}, // 1
        {{2, 3, 3, 3}, 0, 0, "filter"},   // 2
        {{2}, 0, 2, "bias"},              // 3
        {{1, 3, 3, 2}, 0, 0, "conv"},     // 4
        {{1, 3, 3, 2}, 0, 0, "swish"},    // 5
        {{2}, 2, 3, "size"},              // 6
        {{1, 6, 6, 2}, 0, 0, "output"},   // 7
    };
    m.inputs = {0};
    m.outputs = {7};
    // The first number is a position in m.codes, not an operator code. The steps form a chain:
    // tensor 1 is widened into 2, then 0, 2 and 3 give 4, 4 gives 5, and 5 with the size in 6
    // gives the output 7. Stride 2 with SAME padding turns 5 x 5 into 3 x 3, and the resize makes
    // that 6 x 6, so the shapes above must change along with these options.
    m.operators = {
        {0, {1}, {2}, 0, {}, {}},
        // Conv2DOptions: padding SAME, stride 2 x 2, no activation.
        {1, {0, 2, 3}, {4}, 1, {{0, 1, 0}, {1, 4, 2}, {2, 4, 2}, {3, 1, 0}}, {}},
        {2, {4}, {5}, 0, {}, {}},
        // ResizeBilinearOptions: half_pixel_centers.
        {3, {5, 6}, {7}, 15, {{3, 1, 1}}, {}},
    };
    return m;
}

} // namespace lumo::test
