#pragma once

// A reader for TensorFlow Lite model files, limited to what float segmentation models of the
// MobileNet family use: one subgraph, float32 activations, float32 or float16 constants, and the
// operators listed in OpCode. Everything else is refused with a reason.

#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::tflite {

enum class TensorType { Float32, Float16, Int32 };

enum class OpCode {
    Add,
    AveragePool2d,
    Conv2d,
    DepthwiseConv2d,
    Dequantize,
    HardSwish,
    Logistic,
    Mul,
    Relu,
    ResizeBilinear,
    // The custom operator "Convolution2DTransposeBias": a transposed convolution with a bias.
    TransposeConvBias,
};

enum class Padding { Same, Valid };

// Activations fused into an operator's output.
enum class Activation { None, Relu, ReluN1To1, Relu6 };

struct Tensor {
    std::vector<int> shape;
    TensorType type = TensorType::Float32;
    // The constant contents (little-endian, as stored), empty for a computed tensor.
    std::vector<std::uint8_t> data;
    std::string name;
};

struct Operator {
    OpCode code = OpCode::Add;
    // Tensor indices; -1 marks an optional input that is absent.
    std::vector<int> inputs;
    std::vector<int> outputs;
    Padding padding = Padding::Same;
    int strideW = 1;
    int strideH = 1;
    int dilationW = 1;
    int dilationH = 1;
    int depthMultiplier = 1;
    int filterW = 0; // pooling window
    int filterH = 0;
    Activation activation = Activation::None;
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

struct Model {
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// Reads a model file. Every offset and length is checked against bytes; a file that is damaged or
// uses anything outside the supported set gives no model but the reason.
Result<Model> read(std::span<const std::uint8_t> bytes);

size_t elementSize(TensorType type);

} // namespace lumo::tflite
