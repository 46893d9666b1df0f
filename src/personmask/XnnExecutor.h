#pragma once

// Runs a graph on XNNPACK. The graph is defined once; each concurrent caller gets a runtime of its
// own from a small cache (a runtime holds its activations, so two runs cannot share one), and
// runtimes are kept for reuse.

#include "ModelGraph.h"
#include "platform/Result.h"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct xnn_runtime;
struct pthreadpool;

namespace lumo::personmask {

class XnnExecutor {
public:
    // threads: 1 runs every request on the caller's thread; more gives each run a shared thread
    // pool of that size (runs are then serialised on it). The reason when XNNPACK cannot take the
    // graph.
    static Result<std::unique_ptr<XnnExecutor>> create(std::shared_ptr<const Graph> graph,
                                                       unsigned threads = 1);
    ~XnnExecutor();
    XnnExecutor(const XnnExecutor&) = delete;
    XnnExecutor& operator=(const XnnExecutor&) = delete;

    // input: the graph input's elements (NHWC); output receives the graph output's. Safe to call
    // from several threads at once. The reason when XNNPACK fails.
    Result<> run(std::span<const float> input, std::span<float> output);

    // As run, but with a thread pool only when no other run holds it: none (and nothing run) when
    // one does. Without a thread pool the same as run.
    std::optional<Result<>> runIfIdle(std::span<const float> input, std::span<float> output);

    // Threads one run uses.
    unsigned threads() const { return threads_; }

    const Graph& graph() const { return *graph_; }
    size_t inputSize() const;
    size_t outputSize() const;

private:
    XnnExecutor(std::shared_ptr<const Graph> graph, pthreadpool* pool, unsigned threads);
    Result<xnn_runtime*> makeRuntime();
    // Whether a run waits for a shared thread pool that is busy, or gives up (none).
    enum class WhenBusy { wait, giveUp };
    std::optional<Result<>> runOn(std::span<const float> input, std::span<float> output,
                                  WhenBusy whenBusy);

    std::shared_ptr<const Graph> graph_;
    pthreadpool* pool_ = nullptr;
    unsigned threads_ = 1;
    std::mutex mutex_;
    std::mutex poolMutex_;
    std::vector<xnn_runtime*> idle_;
    std::vector<xnn_runtime*> all_;
};

} // namespace lumo::personmask
