#pragma once

// Writes small TensorFlow Lite model files with FlatBuffers' own builder, so that the reader is
// checked against files it did not write itself.

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::test {

struct FbField {
    int index;
    int size; // 1 or 4 bytes
    int32_t value;
};

struct FbCode {
    int8_t deprecated = 0;
    int32_t builtin = 0;
    std::string custom;
};

struct FbTensor {
    std::vector<int32_t> shape;
    int8_t type = 0; // FLOAT32 0, FLOAT16 1, INT32 2, UINT8 3
    uint32_t buffer = 0;
    std::string name;
};

struct FbOperator {
    uint32_t code = 0;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    uint8_t optionsType = 0;
    std::vector<FbField> options;
    std::vector<uint8_t> customOptions;
};

struct FbModel {
    uint32_t version = 3;
    std::vector<FbCode> codes;
    std::vector<FbTensor> tensors;
    std::vector<FbOperator> operators;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    std::vector<std::vector<uint8_t>> buffers{{}}; // buffer 0 is the empty one
    int subgraphs = 1;
    std::string identifier = "TFL3";
};

std::string buildModelFile(const FbModel& model);

// Little-endian bytes of floats, as float32 or float16 (values exact in half precision).
std::vector<uint8_t> float32Bytes(const std::vector<float>& values);
std::vector<uint8_t> float16Bytes(const std::vector<float>& values);
std::vector<uint8_t> int32Bytes(const std::vector<int32_t>& values);

// A valid model: input [1,5,5,3] -> CONV_2D 3x3 stride 2 SAME (float16 filter through DEQUANTIZE,
// float32 bias) -> HARD_SWISH -> RESIZE_BILINEAR to 6x6 (half pixel centres) -> output [1,6,6,2].
FbModel smallModel();

} // namespace lumo::test
