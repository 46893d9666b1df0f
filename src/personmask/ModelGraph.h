#pragma once

// The float graph that the executors run: the model's operators with every shape checked, float16
// constants converted to float32 once, paddings made explicit and fused activations as output
// bounds. Both the XNNPACK executor and the reference kernels work from this.

#include "TfliteModel.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace lumo::personmask {

enum class NodeKind {
    Conv2d,
    DepthwiseConv2d,
    TransposeConv,
    AveragePool2d,
    Add,
    Mul,
    HardSwish,
    Relu,
    Logistic,
    ResizeBilinear,
};

struct Value {
    std::vector<int> shape;
    bool isConstant = false;
    std::vector<float> constant; // float32 contents of a constant value
};

struct Node {
    NodeKind kind = NodeKind::Add;
    int input = -1;
    int input2 = -1; // second operand of Add and Mul
    int filter = -1;
    int bias = -1; // -1: no bias
    int output = -1;
    int kernelH = 1, kernelW = 1;
    int strideH = 1, strideW = 1;
    int dilationH = 1, dilationW = 1;
    int depthMultiplier = 1;
    // Explicit paddings: of the input for convolutions and pooling, of the output for the
    // transposed convolution (the rows and columns dropped from the full result).
    int padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    float outputMin = -std::numeric_limits<float>::infinity();
    float outputMax = std::numeric_limits<float>::infinity();
    int newHeight = 0, newWidth = 0; // ResizeBilinear
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

struct Graph {
    std::vector<Value> values;
    std::vector<Node> nodes;
    int input = -1;
    int output = -1;
};

int64_t elementCount(const std::vector<int>& shape);

// Checks the model and turns it into a graph; the reason for anything that does not fit.
Result<Graph> buildGraph(const tflite::Model& model);

// The same checks on a graph put together by hand (the tests do): shapes, order, bounds.
Result<> validate(const Graph& graph);

float halfToFloat(uint16_t h);

} // namespace lumo::personmask
