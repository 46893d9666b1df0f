#pragma once

// The person segmentation model: the model file read once per process and run on XNNPACK.

#include "InputImage.h"
#include "XnnExecutor.h"
#include "platform/Result.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lumo::personmask {

class PersonModel {
public:
    // The model file: $LUMO_PERSON_MODEL when set, else "models/selfie_segmentation.tflite" beside
    // the executable, else ../share/lumo/models/ beside it (an installed program), else the copy in
    // the build tree. Empty when none exists.
    static std::filesystem::path locate();

    // The process-wide model, loaded on first use and then shared by every request. The reason
    // when the file is missing or refused (a later call tries again).
    static Result<std::shared_ptr<PersonModel>> shared();

    // Loads a model file. threads: the most threads one inference may use; with more than one, an
    // inference spreads over a thread pool of that size when nothing else runs on the worker pool
    // (which then has the cores free) and no other inference holds it, and otherwise runs on the
    // calling thread alone.
    static Result<std::shared_ptr<PersonModel>> load(const std::filesystem::path& file,
                                                     unsigned threads = 1);

    int inputWidth() const { return inputWidth_; }
    int inputHeight() const { return inputHeight_; }

    // The model input for an image: the whole picture stretched to the input size with bilinear
    // sampling at pixel centres, RGB mapped from 0..255 to 0..1.
    std::vector<float> prepare(const InputImage& image) const;

    // Runs the model: probabilities of "person" at the input size, row by row. threadsUsed, when
    // given, receives the number of threads the run took.
    Result<> infer(std::span<const float> input, std::vector<float>& probabilities,
                   unsigned* threadsUsed = nullptr) const;

    const XnnExecutor& executor() const { return *executor_; }
    std::shared_ptr<const Graph> graph() const { return graph_; }

private:
    std::shared_ptr<const Graph> graph_;
    std::unique_ptr<XnnExecutor> executor_;
    std::unique_ptr<XnnExecutor> parallel_; // none when one thread per inference was asked for
    int inputWidth_ = 0;
    int inputHeight_ = 0;
};

} // namespace lumo::personmask
