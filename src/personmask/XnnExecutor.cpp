/*
 * Turns a Graph into XNNPACK runtimes and runs them on the caller's float buffers. create checks
 * the graph, starts the library and builds a first runtime; run and runIfIdle both lead to runOn,
 * which takes an idle runtime or makes one, points it at the buffers, invokes it and puts it back.
 * mutex_ guards the runtime lists and is held only briefly, while poolMutex_ is held for a whole
 * run when there is a thread pool. Where both are needed, poolMutex_ is taken first.
 */
#include "XnnExecutor.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <limits>

namespace lumo::personmask {
namespace {

const char* statusText(xnn_status s) {
    switch (s) {
    case xnn_status_success:
        return "success";
    case xnn_status_uninitialized:
        return "XNNPACK is not initialised";
    case xnn_status_invalid_parameter:
        return "invalid parameter";
    case xnn_status_invalid_state:
        return "invalid state";
    case xnn_status_unsupported_parameter:
        return "unsupported parameter";
    case xnn_status_unsupported_hardware:
        return "unsupported hardware";
    case xnn_status_out_of_memory:
        return "out of memory";
    }
    return "unknown status";
}

// XNNPACK wants one initialisation per process; it is never torn down.
xnn_status initialiseOnce() {
    // A function-local static is initialised once even when several threads arrive together. A
    // failure is kept as well, so later calls return the same status without another attempt.
    static const xnn_status status = xnn_initialize(nullptr);
    return status;
}

// Lets a unique_ptr free the subgraph on every way out of makeRuntime, including the early error
// returns.
struct SubgraphDeleter {
    void operator()(xnn_subgraph* s) const { xnn_delete_subgraph(s); }
};

// One node of the graph as the XNNPACK node that computes it.
xnn_status defineNode(const Graph& g, const Node& n, xnn_subgraph* sg) {
    // Shapes are NHWC: index 1 is the height, 2 the width and 3 the channels. Nothing is
    // range-checked here, so the graph must have passed validate first.
    const auto& in = g.values[size_t(n.input)].shape;
    const auto& out = g.values[size_t(n.output)].shape;
    uint32_t bias = n.bias == -1 ? XNN_INVALID_VALUE_ID : uint32_t(n.bias);
    switch (n.kind) {
    case NodeKind::Conv2d:
        // Paddings go clockwise from the top, and heights come before widths. The literal 1 is the
        // group count: every output channel reads all in[3] input channels.
        return xnn_define_convolution_2d(
            sg, uint32_t(n.padTop), uint32_t(n.padRight), uint32_t(n.padBottom),
            uint32_t(n.padLeft), uint32_t(n.kernelH), uint32_t(n.kernelW), uint32_t(n.strideH),
            uint32_t(n.strideW), uint32_t(n.dilationH), uint32_t(n.dilationW), 1, size_t(in[3]),
            size_t(out[3]), n.outputMin, n.outputMax, uint32_t(n.input), uint32_t(n.filter), bias,
            uint32_t(n.output), 0);
    case NodeKind::DepthwiseConv2d:
        // XNNPACK takes the input channels and the multiplier here, not the output channels: 16
        // channels with a multiplier of 2 give 32.
        return xnn_define_depthwise_convolution_2d(
            sg, uint32_t(n.padTop), uint32_t(n.padRight), uint32_t(n.padBottom),
            uint32_t(n.padLeft), uint32_t(n.kernelH), uint32_t(n.kernelW), uint32_t(n.strideH),
            uint32_t(n.strideW), uint32_t(n.dilationH), uint32_t(n.dilationW),
            uint32_t(n.depthMultiplier), size_t(in[3]), n.outputMin, n.outputMax, uint32_t(n.input),
            uint32_t(n.filter), bias, uint32_t(n.output), 0);
    // The two zeros after the paddings are the extra output rows and columns; the three ones are
    // the dilation height, the dilation width and the group count.
    case NodeKind::TransposeConv:
        // This XNNPACK ignores a SAME flag on deconvolutions: the paddings are explicit.
        return xnn_define_deconvolution_2d(
            sg, uint32_t(n.padTop), uint32_t(n.padRight), uint32_t(n.padBottom),
            uint32_t(n.padLeft), 0, 0, uint32_t(n.kernelH), uint32_t(n.kernelW),
            uint32_t(n.strideH), uint32_t(n.strideW), 1, 1, 1, size_t(in[3]), size_t(out[3]),
            n.outputMin, n.outputMax, uint32_t(n.input), uint32_t(n.filter), bias,
            uint32_t(n.output), 0);
    case NodeKind::AveragePool2d:
        // An unpadded window as large as the input has a single position, so the strides no longer
        // matter: a 7x7 window over a 7x7 input is the mean of each channel. Any other window
        // takes the general operator.
        if (out[1] == 1 && out[2] == 1 && n.kernelH == in[1] && n.kernelW == in[2] &&
            n.padTop == 0 && n.padBottom == 0 && n.padLeft == 0 && n.padRight == 0) {
            return xnn_define_global_average_pooling_2d(sg, n.outputMin, n.outputMax,
                                                        uint32_t(n.input), uint32_t(n.output), 0);
        } else {
            return xnn_define_average_pooling_2d(
                sg, uint32_t(n.padTop), uint32_t(n.padRight), uint32_t(n.padBottom),
                uint32_t(n.padLeft), uint32_t(n.kernelH), uint32_t(n.kernelW), uint32_t(n.strideH),
                uint32_t(n.strideW), n.outputMin, n.outputMax, uint32_t(n.input),
                uint32_t(n.output), 0);
        }
    case NodeKind::Add:
        return xnn_define_add2(sg, n.outputMin, n.outputMax, uint32_t(n.input), uint32_t(n.input2),
                               uint32_t(n.output), 0);
    case NodeKind::Mul:
        return xnn_define_multiply2(sg, n.outputMin, n.outputMax, uint32_t(n.input),
                                    uint32_t(n.input2), uint32_t(n.output), 0);
    case NodeKind::HardSwish:
        return xnn_define_hardswish(sg, uint32_t(n.input), uint32_t(n.output), 0);
    case NodeKind::Relu:
        // The node's own lower bound can only raise the zero: bounds of minus infinity and 6 clamp
        // to 0..6. This is why create lets a Relu node carry bounds.
        return xnn_define_clamp(sg, std::max(0.f, n.outputMin), n.outputMax, uint32_t(n.input),
                                uint32_t(n.output), 0);
    case NodeKind::Logistic:
        return xnn_define_sigmoid(sg, uint32_t(n.input), uint32_t(n.output), 0);
    case NodeKind::ResizeBilinear: {
        // alignCorners wins if both options are set. The choice moves the sampling points: going
        // from 2 to 4 pixels, output pixel 1 reads position 0.33 with aligned corners, 0.25 with
        // half-pixel centres and 0.5 in legacy mode.
        uint32_t flags = n.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                         : n.halfPixelCenters ? 0
                                              : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        return xnn_define_static_resize_bilinear_2d(sg, size_t(n.newHeight), size_t(n.newWidth),
                                                    uint32_t(n.input), uint32_t(n.output), flags);
    }
    }
    return xnn_status_success; // not reached: every kind has its case
}

// Defines the graph's values and nodes in a new XNNPACK subgraph. Value ids are the graph's value
// indices; the input and output are the external ones.
Result<> define(const Graph& g, xnn_subgraph* sg) {
    auto failed = [](xnn_status s, const std::string& what) -> Result<> {
        return Error{"XNNPACK refused " + what + ": " + statusText(s)};
    };
    // All values are defined before any node, because nodes refer to them by id.
    for (size_t i = 0; i < g.values.size(); ++i) {
        const Value& v = g.values[i];
        // XNNPACK wants size_t dimensions and keeps no pointer to them, so a local copy is enough.
        std::vector<size_t> dims(v.shape.begin(), v.shape.end());
        uint32_t flags = 0;
        if (int(i) == g.input) {
            flags |= XNN_VALUE_FLAG_EXTERNAL_INPUT;
        }
        if (int(i) == g.output) {
            flags |= XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
        uint32_t id = 0;
        // A null data pointer marks a value that is computed or supplied at run time. For a
        // constant XNNPACK keeps the pointer itself, so the graph's buffer must stay in place and
        // unchanged.
        auto s = xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(),
                                         v.isConstant ? v.constant.data() : nullptr, uint32_t(i),
                                         flags, &id);
        if (s != xnn_status_success) {
            return failed(s, "value " + std::to_string(i));
        }
    }
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        xnn_status s = defineNode(g, g.nodes[i], sg);
        if (s != xnn_status_success) {
            return failed(s, "node " + std::to_string(i));
        }
    }
    return {};
}

} // namespace

Result<std::unique_ptr<XnnExecutor>> XnnExecutor::create(std::shared_ptr<const Graph> graph,
                                                         unsigned threads) {
    if (!graph) {
        return Error{"no graph"};
    }
    // Comes before anything that indexes the graph, since define and the size methods use its
    // indices unchecked.
    if (auto checked = validate(*graph); !checked) {
        return checked.failure();
    }
    // Sigmoid, hardswish and the unary nodes carry no bounds in XNNPACK; a model that fuses one
    // onto them is not something we run.
    for (const Node& n : graph->nodes) {
        // One finite end is enough: a Logistic node with outputMax 6 is refused, while minus to
        // plus infinity means no fused activation.
        bool bounded = n.outputMin != -std::numeric_limits<float>::infinity() ||
                       n.outputMax != std::numeric_limits<float>::infinity();
        if (bounded && (n.kind == NodeKind::HardSwish || n.kind == NodeKind::Logistic ||
                        n.kind == NodeKind::ResizeBilinear)) {
            return Error{"fused activation on an operator that cannot take one"};
        }
    }
    if (auto s = initialiseOnce(); s != xnn_status_success) {
        return Error{std::string("XNNPACK cannot start: ") + statusText(s)};
    }
    // With 0 or 1 threads there is no pool. If the pool cannot be created the executor still works
    // on the caller's thread, and threads() then reports 1 rather than the number asked for.
    pthreadpool* pool = threads > 1 ? pthreadpool_create(threads) : nullptr;
    std::unique_ptr<XnnExecutor> exec(new XnnExecutor(std::move(graph), pool, pool ? threads : 1u));
    // One runtime now: it proves that XNNPACK takes the graph, and the first request reuses it.
    auto rt = exec->makeRuntime();
    if (!rt) {
        return rt.failure();
    }
    // No lock is needed, as no other thread can know the executor yet.
    exec->idle_.push_back(*rt);
    return exec;
}

XnnExecutor::XnnExecutor(std::shared_ptr<const Graph> graph, pthreadpool* pool, unsigned threads)
    : graph_(std::move(graph)), pool_(pool), threads_(threads) {}

XnnExecutor::~XnnExecutor() {
    // all_ lists every runtime, idle or not, so walking idle_ too would delete some twice.
    // Runtimes go before the pool they were created with, and no run may still be in progress.
    for (auto* rt : all_) {
        xnn_delete_runtime(rt);
    }
    if (pool_) {
        pthreadpool_destroy(pool_);
    }
}

size_t XnnExecutor::inputSize() const {
    return size_t(elementCount(graph_->values[size_t(graph_->input)].shape));
}

size_t XnnExecutor::outputSize() const {
    return size_t(elementCount(graph_->values[size_t(graph_->output)].shape));
}

// The new runtime is entered in all_ for the destructor but not in idle_: it belongs to the caller
// until the caller puts it there.
Result<xnn_runtime*> XnnExecutor::makeRuntime() {
    xnn_subgraph* raw = nullptr;
    // Reserves one id per graph value, which lets define use the value indices as ids.
    auto s = xnn_create_subgraph(uint32_t(graph_->values.size()), 0, &raw);
    if (s != xnn_status_success) {
        return Error{std::string("XNNPACK subgraph: ") + statusText(s)};
    }
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> sg(raw);
    if (auto defined = define(*graph_, sg.get()); !defined) {
        return defined.failure();
    }
    // The runtime is independent of the subgraph once made; the constants it reads stay with
    // graph_, which outlives every runtime.
    xnn_runtime* rt = nullptr;
    // The pool's threads go back to the system after each run instead of spinning for the next:
    // between runs the cores belong to other work.
    s = xnn_create_runtime_v2(sg.get(), pool_, pool_ ? XNN_FLAG_YIELD_WORKERS : 0u, &rt);
    if (s != xnn_status_success) {
        return Error{std::string("XNNPACK runtime: ") + statusText(s)};
    }
    // Locked only for the registration, so that building a runtime does not hold up other runs.
    // Callers must not hold mutex_ here.
    std::lock_guard lock(mutex_);
    all_.push_back(rt);
    return rt;
}

Result<> XnnExecutor::run(std::span<const float> input, std::span<float> output) {
    // Waiting never yields nullopt, so the dereference always finds a result.
    return *runOn(input, output, WhenBusy::wait);
}

std::optional<Result<>> XnnExecutor::runIfIdle(std::span<const float> input,
                                               std::span<float> output) {
    return runOn(input, output, WhenBusy::giveUp);
}

std::optional<Result<>> XnnExecutor::runOn(std::span<const float> input, std::span<float> output,
                                           WhenBusy whenBusy) {
    // XNNPACK receives bare pointers without lengths, so a short buffer has to be caught here,
    // before it is read or written out of bounds.
    if (input.size() != inputSize() || output.size() != outputSize()) {
        return Result<>(Error{"input or output of the wrong size"});
    }
    // A shared thread pool takes one run at a time.
    std::unique_lock<std::mutex> serial(poolMutex_, std::defer_lock);
    // Without a pool neither mode waits, and runs go on side by side. With one, the lock lasts
    // until this method returns, so it also covers building a runtime.
    if (pool_) {
        if (whenBusy == WhenBusy::wait) {
            serial.lock();
        } else if (!serial.try_lock()) {
            return std::nullopt;
        }
    }
    xnn_runtime* rt = nullptr;
    {
        // Removing the runtime from the list is what gives this run sole use of it. The cache
        // grows to the largest number of runs that overlapped: three at once may leave three
        // runtimes.
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            rt = idle_.back();
            idle_.pop_back();
        }
    }
    // Outside the block above on purpose: makeRuntime locks mutex_ itself, and locking it twice on
    // one thread would deadlock.
    if (!rt) {
        auto made = makeRuntime();
        if (!made) {
            return Result<>(made.failure());
        }
        rt = *made;
    }
    // XNNPACK reads the input through a non-const pointer but does not write it.
    xnn_external_value io[2] = {
        {uint32_t(graph_->input), const_cast<float*>(input.data())},
        {uint32_t(graph_->output), output.data()},
    };
    // Done for every run, because a reused runtime still points at the buffers of its previous
    // caller.
    xnn_status s = xnn_setup_runtime(rt, 2, io);
    if (s == xnn_status_success) {
        s = xnn_invoke_runtime(rt);
    }
    {
        // The runtime goes back before the status is looked at, so a failed run does not lose it
        // from the cache.
        std::lock_guard lock(mutex_);
        idle_.push_back(rt);
    }
    if (s != xnn_status_success) {
        return Result<>(Error{std::string("XNNPACK run: ") + statusText(s)});
    }
    return Result<>();
}

} // namespace lumo::personmask
