/*
 * Turns a parsed TensorFlow Lite model into a Graph of float32 nodes and checks that the graph is
 * consistent. buildGraph runs Builder, which keeps tensor numbers as value numbers, folds float16
 * weights and resize sizes into the graph and works out explicit paddings. Its result then goes
 * through validate, where Checker walks the nodes in order, recomputes each output shape and
 * compares it with the declared one. Both classes report trouble by throwing Invalid, which the
 * two public functions turn into an Error.
 */
#include "ModelGraph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace lumo::personmask {
namespace {

using tflite::OpCode;
using tflite::TensorType;

// Activations of all computed values together; far above what a segmentation model needs.
constexpr int64_t maxActivationElements = int64_t(1) << 26;
// Limits the sides of a resize result and also the uncut sides of a transposed convolution.
constexpr int maxResize = 8192;

// Internal exception that carries the failure text from deep inside Builder or Checker to the
// catch blocks of validate and buildGraph.
struct Invalid {
    std::string reason;
};

// Being noreturn, it lets callers go on after a failed test without an else branch, relying on the
// tested condition from there.
[[noreturn]] void fail(std::string reason) {
    throw Invalid{std::move(reason)};
}

std::string shapeText(const std::vector<int>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        s += (i ? "," : "") + std::to_string(shape[i]);
    }
    return s + "]";
}

const char* kindName(NodeKind kind) {
    switch (kind) {
    case NodeKind::Conv2d:
        return "CONV_2D";
    case NodeKind::DepthwiseConv2d:
        return "DEPTHWISE_CONV_2D";
    case NodeKind::TransposeConv:
        return "Convolution2DTransposeBias";
    case NodeKind::AveragePool2d:
        return "AVERAGE_POOL_2D";
    case NodeKind::Add:
        return "ADD";
    case NodeKind::Mul:
        return "MUL";
    case NodeKind::HardSwish:
        return "HARD_SWISH";
    case NodeKind::Relu:
        return "RELU";
    case NodeKind::Logistic:
        return "LOGISTIC";
    case NodeKind::ResizeBilinear:
        return "RESIZE_BILINEAR";
    }
    return "?";
}

// Walks a finished graph once, as if executing it, but with shapes alone. defined_ records which
// values have contents at the current node, so a graph that passes has its nodes in a workable
// order and writes each value at most once.
class Checker {
public:
    Checker(const Graph& g) : g_(g), defined_(g.values.size(), false) {}

    void run() {
        if (!valid(g_.input) || !valid(g_.output)) {
            fail("graph input or output out of range");
        }
        if (g_.input == g_.output) {
            fail("graph output is its input");
        }
        const Value& in = g_.values[size_t(g_.input)];
        if (in.isConstant || in.shape.size() != 4) {
            fail("graph input must be a computed 4-d tensor, is " + shapeText(in.shape));
        }
        // Constants do not count towards this limit. At four bytes per float, the 2^26 elements
        // allowed would take 256 MiB.
        int64_t total = 0;
        for (size_t i = 0; i < g_.values.size(); ++i) {
            const Value& v = g_.values[i];
            int64_t n = elementCount(v.shape);
            // elementCount gives 0 for a dimension below 1 and for a shape that is too large, so
            // both end here. An empty shape counts as one element.
            if (n < 1) {
                fail("value " + std::to_string(i) + " has shape " + shapeText(v.shape));
            }
            if (v.isConstant) {
                if (int64_t(v.constant.size()) != n) {
                    fail("constant " + std::to_string(i) + " has the wrong size");
                }
                defined_[i] = true;
            } else {
                total += n;
            }
        }
        if (total > maxActivationElements) {
            fail("the model needs too much memory");
        }
        // Marked only after the loop above; from here on produce refuses a node that tries to
        // write the graph input.
        defined_[size_t(g_.input)] = true;
        for (size_t i = 0; i < g_.nodes.size(); ++i) {
            // Set before the node is checked, since the helpers below put label_ in front of their
            // messages.
            label_ = std::string(kindName(g_.nodes[i].kind)) + " (node " + std::to_string(i) + ")";
            node(g_.nodes[i]);
        }
        // A constant is marked as defined from the start, so being defined is not enough for the
        // output; it must also come from a node.
        if (!defined_[size_t(g_.output)] || g_.values[size_t(g_.output)].isConstant) {
            fail("graph output is never computed");
        }
    }

private:
    bool valid(int v) const { return v >= 0 && size_t(v) < g_.values.size(); }

    // A computed value read by the node: must exist and be produced earlier.
    const std::vector<int>& data(int v) {
        if (!valid(v)) {
            fail(label_ + " reads a missing value");
        }
        // A node's output is marked only at the end of its check, so a node that reads its own
        // result, or that of a later node, fails here. This rules out cycles.
        if (!defined_[size_t(v)]) {
            fail(label_ + " reads a value before it is computed");
        }
        return g_.values[size_t(v)].shape;
    }

    // Stricter than data, which Add and Mul use because one of their operands may be constant.
    const std::vector<int>& computed(int v) {
        const auto& shape = data(v);
        if (g_.values[size_t(v)].isConstant) {
            fail(label_ + " takes a constant where it needs computed data");
        }
        return shape;
    }

    const std::vector<int>& constant(int v, const char* what) {
        if (!valid(v) || !g_.values[size_t(v)].isConstant) {
            fail(label_ + " needs a constant " + what);
        }
        return g_.values[size_t(v)].shape;
    }

    // The last step for every node kind: it compares the shape derived from the operands with the
    // declared one, then makes the value readable for later nodes. A second write to the same
    // value is refused.
    void produce(int v, const std::vector<int>& expected) {
        if (!valid(v)) {
            fail(label_ + " writes a missing value");
        }
        const Value& out = g_.values[size_t(v)];
        if (out.isConstant || defined_[size_t(v)]) {
            fail(label_ + " writes a value that already has contents");
        }
        if (out.shape != expected) {
            fail(label_ + " declares output " + shapeText(out.shape) + ", computes " +
                 shapeText(expected));
        }
        defined_[size_t(v)] = true;
    }

    // Has to run before a caller indexes dimensions 1 to 3 of a shape.
    void rank4(const std::vector<int>& shape, const char* what) {
        if (shape.size() != 4) {
            fail(label_ + ": " + what + " must be 4-d, is " + shapeText(shape));
        }
    }

    // Works out the output size of a convolution or pooling window, for shapes laid out as batch,
    // height, width, channels. The ranges are tested first so that the arithmetic below starts
    // from small positive numbers.
    void window(const Node& n, int h, int w, int& oh, int& ow) {
        if (n.kernelH < 1 || n.kernelW < 1 || n.strideH < 1 || n.strideW < 1 || n.dilationH < 1 ||
            n.dilationW < 1 || n.kernelH > 1024 || n.kernelW > 1024 || n.strideH > 1024 ||
            n.strideW > 1024 || n.dilationH > 1024 || n.dilationW > 1024) {
            fail(label_ + " has an unsupported window");
        }
        // Extent of the kernel with its dilation gaps: 3 taps with dilation 2 reach over 5 rows.
        int64_t kh = int64_t(n.kernelH - 1) * n.dilationH + 1;
        int64_t kw = int64_t(n.kernelW - 1) * n.dilationW + 1;
        // With each padding smaller than the window's extent, the first and last positions still
        // reach over at least one real row and column.
        if (n.padTop < 0 || n.padBottom < 0 || n.padLeft < 0 || n.padRight < 0 || n.padTop >= kh ||
            n.padBottom >= kh || n.padLeft >= kw || n.padRight >= kw) {
            fail(label_ + " has paddings that do not fit its window");
        }
        int64_t ph = int64_t(h) + n.padTop + n.padBottom;
        int64_t pw = int64_t(w) + n.padLeft + n.padRight;
        if (ph < kh || pw < kw) {
            fail(label_ + " has a window larger than its input");
        }
        // Only whole steps count. For 256 rows, kernel 3, stride 2 and paddings 0 and 1, ph is 257
        // and the result is (257 - 3) / 2 + 1 = 128.
        oh = int((ph - kh) / n.strideH + 1);
        ow = int((pw - kw) / n.strideW + 1);
    }

    // -1 stands for no bias; otherwise it must be a one-dimensional constant with exactly one
    // entry per output channel.
    void bias(const Node& n, int channels) {
        if (n.bias == -1) {
            return;
        }
        if (constant(n.bias, "bias") != std::vector<int>{channels}) {
            fail(label_ + " has a bias that does not fit its output channels");
        }
    }

    void node(const Node& n) {
        // Written as a negation so that a NaN bound fails too, as any comparison with NaN is
        // false.
        if (!(n.outputMin <= n.outputMax)) {
            fail(label_ + " has empty output bounds");
        }
        switch (n.kind) {
        case NodeKind::Conv2d: {
            auto in = computed(n.input);
            auto f = constant(n.filter, "filter");
            rank4(in, "input");
            rank4(f, "filter");
            // The filter is laid out as output channels, height, width, input channels, so its
            // last dimension must match the input and its first one gives the channels of the
            // result.
            if (f[3] != in[3]) {
                fail(label_ + ": filter " + shapeText(f) + " does not fit input " + shapeText(in));
            }
            if (f[1] != n.kernelH || f[2] != n.kernelW) {
                fail(label_ + ": filter size does not match the kernel");
            }
            bias(n, f[0]);
            int oh, ow;
            window(n, in[1], in[2], oh, ow);
            produce(n.output, {in[0], oh, ow, f[0]});
            break;
        }
        case NodeKind::DepthwiseConv2d: {
            auto in = computed(n.input);
            auto f = constant(n.filter, "filter");
            rank4(in, "input");
            rank4(f, "filter");
            // Here the filter's last dimension holds all output channels: 16 input channels with a
            // multiplier of 2 need 32. The product is taken in 64 bits so that it cannot wrap.
            if (n.depthMultiplier < 1 || n.depthMultiplier > 1024 || f[0] != 1 ||
                int64_t(f[3]) != int64_t(in[3]) * n.depthMultiplier) {
                fail(label_ + ": filter " + shapeText(f) + " does not fit input " + shapeText(in));
            }
            if (f[1] != n.kernelH || f[2] != n.kernelW) {
                fail(label_ + ": filter size does not match the kernel");
            }
            bias(n, f[3]);
            int oh, ow;
            window(n, in[1], in[2], oh, ow);
            produce(n.output, {in[0], oh, ow, f[3]});
            break;
        }
        case NodeKind::TransposeConv: {
            auto in = computed(n.input);
            auto f = constant(n.filter, "filter");
            rank4(in, "input");
            rank4(f, "filter");
            if (f[3] != in[3] || f[1] != n.kernelH || f[2] != n.kernelW) {
                fail(label_ + ": filter " + shapeText(f) + " does not fit input " + shapeText(in));
            }
            if (n.strideH < 1 || n.strideW < 1 || n.strideH > 64 || n.strideW > 64 ||
                n.dilationH != 1 || n.dilationW != 1) {
                fail(label_ + " has an unsupported stride");
            }
            bias(n, f[0]);
            // Size before the paddings are cut off: 128 rows with stride 2 and kernel 3 spread
            // over 2 * 127 + 3 = 257 rows.
            int64_t fullH = int64_t(n.strideH) * (in[1] - 1) + n.kernelH;
            int64_t fullW = int64_t(n.strideW) * (in[2] - 1) + n.kernelW;
            // In a transposed convolution the paddings shrink the result, so they must leave at
            // least one row and one column.
            if (n.padTop < 0 || n.padBottom < 0 || n.padLeft < 0 || n.padRight < 0 ||
                n.padTop + n.padBottom >= fullH || n.padLeft + n.padRight >= fullW ||
                fullH > maxResize || fullW > maxResize) {
                fail(label_ + " has paddings that do not fit");
            }
            produce(n.output, {in[0], int(fullH - n.padTop - n.padBottom),
                               int(fullW - n.padLeft - n.padRight), f[0]});
            break;
        }
        case NodeKind::AveragePool2d: {
            auto in = computed(n.input);
            rank4(in, "input");
            if (n.dilationH != 1 || n.dilationW != 1) {
                fail(label_ + " has a dilation");
            }
            int oh, ow;
            window(n, in[1], in[2], oh, ow);
            produce(n.output, {in[0], oh, ow, in[3]});
            break;
        }
        case NodeKind::Add:
        case NodeKind::Mul: {
            auto a = data(n.input);
            auto b = data(n.input2);
            if (a.size() > 4 || b.size() > 4) {
                fail(label_ + " has operands of more than 4 dimensions");
            }
            // At least one operand has to be computed; a sum or product of two constants is not
            // folded anywhere here.
            if (g_.values[size_t(n.input)].isConstant && g_.values[size_t(n.input2)].isConstant) {
                fail(label_ + " has two constant operands");
            }
            size_t rank = std::max(a.size(), b.size());
            std::vector<int> out(rank);
            for (size_t i = 0; i < rank; ++i) {
                // Shapes are aligned at their last dimension and the shorter one is filled with 1
                // in front. For [1,64,64,16] and [16], the second reads as [1,1,1,16] and the
                // result is [1,64,64,16].
                int da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
                int db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
                if (da != db && da != 1 && db != 1) {
                    fail(label_ + ": " + shapeText(a) + " and " + shapeText(b) +
                         " do not broadcast");
                }
                // After the test above the two sizes are equal or one of them is 1, so the larger
                // is the broadcast size.
                out[i] = std::max(da, db);
            }
            produce(n.output, out);
            break;
        }
        // Elementwise operations keep the shape of their input, of whatever rank.
        case NodeKind::HardSwish:
        case NodeKind::Relu:
        case NodeKind::Logistic: {
            auto in = computed(n.input);
            produce(n.output, in);
            break;
        }
        case NodeKind::ResizeBilinear: {
            auto in = computed(n.input);
            rank4(in, "input");
            // The two flags ask for different mappings between output and input positions, so at
            // most one may be set.
            if (n.alignCorners && n.halfPixelCenters) {
                fail(label_ + " has both align_corners and half_pixel_centers");
            }
            if (n.newHeight < 1 || n.newWidth < 1 || n.newHeight > maxResize ||
                n.newWidth > maxResize) {
                fail(label_ + " has an unsupported size");
            }
            produce(n.output, {in[0], n.newHeight, n.newWidth, in[3]});
            break;
        }
        }
    }

    const Graph& g_;
    std::vector<bool> defined_;
    std::string label_;
};

// Expresses a fused activation as a clamp on the node's output. Sides not set here keep the
// defaults of Node.
void bounds(tflite::Activation a, Node& n) {
    switch (a) {
    case tflite::Activation::None:
        break;
    case tflite::Activation::Relu:
        n.outputMin = 0;
        break;
    case tflite::Activation::ReluN1To1:
        n.outputMin = -1;
        n.outputMax = 1;
        break;
    case tflite::Activation::Relu6:
        n.outputMin = 0;
        n.outputMax = 6;
        break;
    }
}

// TensorFlow's SAME padding: the output covers every input position; the padding that needs goes
// half before, the rest after.
void samePadding(int in, int kernel, int stride, int dilation, int& before, int& after) {
    // For 256 rows, kernel 3, stride 2 and dilation 1, out is 128 and total is 127 * 2 + 3 - 256 =
    // 1, giving 0 before and 1 after. The maximum with 0 matters when the stride exceeds the
    // kernel and no padding is needed.
    int64_t effective = int64_t(kernel - 1) * dilation + 1;
    int64_t out = (int64_t(in) + stride - 1) / stride;
    int64_t total = std::max<int64_t>(0, (out - 1) * stride + effective - in);
    before = int(total / 2);
    after = int(total - total / 2);
}

// Translates operators one by one into nodes. It checks what it needs to read the model and leaves
// sizes, ranges and node order to Checker. build moves the graph out at its end, so a Builder is
// good for one call.
class Builder {
public:
    explicit Builder(const tflite::Model& m) : m_(m) {}

    Graph build() {
        if (m_.inputs.size() != 1 || m_.outputs.size() != 1) {
            fail("expected one input and one output");
        }
        g_.values.resize(m_.tensors.size());
        for (size_t i = 0; i < m_.tensors.size(); ++i) {
            const auto& t = m_.tensors[i];
            Value& v = g_.values[i];
            v.shape = t.shape;
            // Constants of other types are not converted here: float16 data is expanded by its
            // DEQUANTIZE operator, and int32 resize sizes are read straight from the tensor.
            if (!t.data.empty() && t.type == TensorType::Float32) {
                v.isConstant = true;
                v.constant.resize(t.data.size() / 4);
                std::memcpy(v.constant.data(), t.data.data(), t.data.size());
            }
        }
        g_.input = m_.inputs[0];
        g_.output = m_.outputs[0];
        for (size_t i = 0; i < m_.operators.size(); ++i) {
            label_ = "operator " + std::to_string(i);
            add(m_.operators[i]);
        }
        for (size_t i = 0; i < m_.tensors.size(); ++i) {
            // Runs after all operators have been translated. The one-element placeholder satisfies
            // Checker's size test and stays out of the activation total; if such a tensor is the
            // graph's input or output, being constant makes Checker refuse it.
            if (m_.tensors[i].type != TensorType::Float32 && !g_.values[i].isConstant) {
                // Only the float16 sources of dequantised constants and resize sizes are left.
                g_.values[i].shape = {1};
                g_.values[i].isConstant = true;
                g_.values[i].constant = {0.f};
            }
        }
        return std::move(g_);
    }

private:
    const tflite::Tensor& tensor(int i) { return m_.tensors[size_t(i)]; }

    void arity(const tflite::Operator& op, size_t minIn, size_t maxIn) {
        if (op.inputs.size() < minIn || op.inputs.size() > maxIn || op.outputs.size() != 1) {
            fail(label_ + " has " + std::to_string(op.inputs.size()) + " inputs and " +
                 std::to_string(op.outputs.size()) + " outputs");
        }
        for (size_t k = 0; k < op.inputs.size(); ++k) {
            // -1 marks an omitted input. It is accepted only as the third input of an operator
            // with two required ones, which in the calls below means the bias of a convolution.
            if (op.inputs[k] == -1 && !(k == 2 && minIn == 2)) {
                fail(label_ + " lacks a required input");
            }
        }
    }

    // Tensors that the float graph reads must be float32 (constants of other types are converted
    // by DEQUANTIZE first).
    void float32(int i) {
        // An omitted bias has no tensor whose type could be tested.
        if (i == -1) {
            return;
        }
        if (tensor(i).type != TensorType::Float32) {
            fail(label_ + " reads tensor \"" + tensor(i).name + "\" that is not float32");
        }
    }

    // Turns one operator into one node, except for DEQUANTIZE, which fills a constant and adds
    // nothing to the node list. The other cases fill in their fields and share the output checks
    // at the end.
    void add(const tflite::Operator& op) {
        Node n;
        bounds(op.activation, n);
        switch (op.code) {
        case OpCode::Dequantize: {
            arity(op, 1, 1);
            const auto& src = tensor(op.inputs[0]);
            const auto& dst = tensor(op.outputs[0]);
            if (src.type != TensorType::Float16 || src.data.empty()) {
                fail(label_ + ": only float16 constants can be dequantised");
            }
            if (dst.type != TensorType::Float32 || !dst.data.empty() || dst.shape != src.shape) {
                fail(label_ + ": dequantised tensor does not match its source");
            }
            Value& v = g_.values[size_t(op.outputs[0])];
            // Catches two DEQUANTIZE operators with the same destination, as the first one has
            // already made the value constant.
            if (v.isConstant) {
                fail(label_ + " writes a value that already has contents");
            }
            v.isConstant = true;
            // Two bytes per half-precision number. As the folding happens before Checker runs, the
            // weights count as present from the start wherever this operator stands in the list.
            v.constant.resize(src.data.size() / 2);
            for (size_t k = 0; k < v.constant.size(); ++k) {
                uint16_t h;
                std::memcpy(&h, src.data.data() + 2 * k, 2);
                v.constant[k] = halfToFloat(h);
            }
            return;
        }
        case OpCode::Conv2d:
        case OpCode::DepthwiseConv2d:
        case OpCode::TransposeConvBias: {
            arity(op, 2, 3);
            n.kind = op.code == OpCode::Conv2d            ? NodeKind::Conv2d
                     : op.code == OpCode::DepthwiseConv2d ? NodeKind::DepthwiseConv2d
                                                          : NodeKind::TransposeConv;
            n.input = op.inputs[0];
            n.filter = op.inputs[1];
            n.bias = op.inputs.size() > 2 ? op.inputs[2] : -1;
            n.strideH = op.strideH;
            n.strideW = op.strideW;
            n.dilationH = op.dilationH;
            n.dilationW = op.dilationW;
            n.depthMultiplier = op.depthMultiplier;
            const auto& f = tensor(n.filter).shape;
            const auto& in = tensor(n.input).shape;
            // Must precede the reads of dimensions 1 and 2 below, which give the kernel size and
            // the paddings.
            if (f.size() != 4 || in.size() != 4) {
                fail(label_ + " needs 4-d input and filter");
            }
            n.kernelH = f[1];
            n.kernelW = f[2];
            // The transposed case has its own SAME rule because its padding is cut from the result
            // instead of being added around the input. Any padding other than Same leaves the
            // defaults of Node.
            if (n.kind == NodeKind::TransposeConv) {
                if (op.padding == tflite::Padding::Same) {
                    transposePadding(in[1], n.kernelH, n.strideH, n.padTop, n.padBottom);
                    transposePadding(in[2], n.kernelW, n.strideW, n.padLeft, n.padRight);
                }
            } else if (op.padding == tflite::Padding::Same) {
                samePadding(in[1], n.kernelH, n.strideH, n.dilationH, n.padTop, n.padBottom);
                samePadding(in[2], n.kernelW, n.strideW, n.dilationW, n.padLeft, n.padRight);
            }
            for (int i : op.inputs) {
                float32(i);
            }
            break;
        }
        case OpCode::AveragePool2d: {
            arity(op, 1, 1);
            n.kind = NodeKind::AveragePool2d;
            n.input = op.inputs[0];
            // Pooling has no filter tensor, so the window size comes from the operator's options,
            // and the padding is computed with a dilation of 1.
            n.kernelH = op.filterH;
            n.kernelW = op.filterW;
            n.strideH = op.strideH;
            n.strideW = op.strideW;
            const auto& in = tensor(n.input).shape;
            if (in.size() != 4) {
                fail(label_ + " needs a 4-d input");
            }
            if (op.padding == tflite::Padding::Same) {
                samePadding(in[1], n.kernelH, n.strideH, 1, n.padTop, n.padBottom);
                samePadding(in[2], n.kernelW, n.strideW, 1, n.padLeft, n.padRight);
            }
            float32(n.input);
            break;
        }
        case OpCode::Add:
        case OpCode::Mul:
            arity(op, 2, 2);
            n.kind = op.code == OpCode::Add ? NodeKind::Add : NodeKind::Mul;
            n.input = op.inputs[0];
            n.input2 = op.inputs[1];
            float32(n.input);
            float32(n.input2);
            break;
        case OpCode::HardSwish:
        case OpCode::Relu:
        case OpCode::Logistic:
            arity(op, 1, 1);
            n.kind = op.code == OpCode::HardSwish ? NodeKind::HardSwish
                     : op.code == OpCode::Relu    ? NodeKind::Relu
                                                  : NodeKind::Logistic;
            n.input = op.inputs[0];
            float32(n.input);
            break;
        case OpCode::ResizeBilinear: {
            arity(op, 2, 2);
            n.kind = NodeKind::ResizeBilinear;
            n.input = op.inputs[0];
            float32(n.input);
            const auto& size = tensor(op.inputs[1]);
            // The size must be known while the graph is built, because it becomes part of the
            // node; a size computed at run time is refused.
            if (size.type != TensorType::Int32 || size.shape != std::vector<int>{2} ||
                size.data.size() != 8) {
                fail(label_ + " needs a constant int32 size of two values");
            }
            int32_t hw[2];
            std::memcpy(hw, size.data.data(), 8);
            // Height comes first, then width. Their range is tested later by Checker.
            n.newHeight = hw[0];
            n.newWidth = hw[1];
            n.alignCorners = op.alignCorners;
            n.halfPixelCenters = op.halfPixelCenters;
            break;
        }
        }
        n.output = op.outputs[0];
        float32(n.output);
        // A tensor with stored data cannot also be a result. Outputs that DEQUANTIZE has filled
        // pass this test and are caught by Checker::produce.
        if (!tensor(n.output).data.empty()) {
            fail(label_ + " writes a constant tensor");
        }
        g_.nodes.push_back(n);
    }

    // The transposed convolution's SAME rule: the full result is cut by this much in all, the
    // smaller half at the top or left.
    static void transposePadding(int in, int kernel, int stride, int& before, int& after) {
        // For 128 rows, kernel 3 and stride 2 this is 3 - 127 % 2 - 1 = 1, so 0 is cut before and
        // 1 after, and the full 257 rows become 256.
        int total = std::max(0, kernel - (in - 1) % stride - 1);
        before = total / 2;
        after = total - before;
    }

    const tflite::Model& m_;
    Graph g_;
    std::string label_;
};

} // namespace

// Product of the dimensions, or 0 when one is below 1 or the product would exceed 2^40. An empty
// shape gives 1, and [1,256,256,3] gives 196608.
int64_t elementCount(const std::vector<int>& shape) {
    int64_t n = 1;
    for (int d : shape) {
        // Dividing the limit by d tests the product before it is formed, so the multiplication
        // cannot overflow.
        if (d < 1 || n > (int64_t(1) << 40) / d) {
            return 0;
        }
        n *= d;
    }
    return n;
}

// Converts an IEEE half to the float of the same value by rearranging bits: the sign moves from
// bit 15 to bit 31, and the 10 mantissa bits move up by 13 to the top of float's 23.
float halfToFloat(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13); // infinity or NaN
    } else if (exponent != 0) {
        // The exponent bias changes from 15 to 127, hence 112. For 0x3c00 the exponent is 15 and
        // the mantissa 0, which gives 127 << 23, the bits of 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        // Keeps the sign, so negative zero stays negative zero.
        bits = sign;
    } else {
        // Subnormal: value = mantissa * 2^-24, exact in float32.
        float v = std::ldexp(float(mantissa), -24);
        // v is never negative, so its sign bit is clear and the original sign can simply be merged
        // in.
        std::memcpy(&bits, &v, 4);
        bits |= sign;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Also usable on a graph that did not come from buildGraph, as it looks at nothing but the graph
// itself. The first rule that is broken ends the check and supplies the text.
Result<> validate(const Graph& graph) {
    try {
        Checker(graph).run();
        return {};
    } catch (const Invalid& e) {
        return Error{e.reason};
    }
}

Result<Graph> buildGraph(const tflite::Model& model) {
    try {
        Graph g = Builder(model).build();
        // Checker's failures arrive here as a result, since validate has already caught them; the
        // Invalid handler below serves Builder.
        if (auto checked = validate(g); !checked) {
            return checked.failure();
        }
        return g;
    } catch (const Invalid& e) {
        // Memory can run out while weights are copied or expanded, so that case is reported as an
        // ordinary error as well.
        return Error{e.reason};
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

} // namespace lumo::personmask
