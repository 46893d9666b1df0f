/*
 * Answers a mask request: base64 text is decoded to a picture, the model gives a probability per
 * pixel of its own grid, and these are stretched to the mask size and encoded as a PNG. Every step
 * that can fail ends the request with an outcome holding only an info text. The person test runs
 * before the resampling, so pictures without a person skip the costly last steps.
 */
#include "MaskRequest.h"

#include "InputImage.h"
#include "MaskPng.h"
#include "PersonModel.h"

#include "platform/Base64.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumo::personmask {
namespace {

MaskOutcome failure(std::string info) {
    MaskOutcome out;
    out.info = std::move(info);
    return out;
}

// Bilinear resampling of the model's output to the mask size, pixel centres on pixel centres, so
// that the mask lies on the image's own grid.
std::vector<float> upsample(std::span<const float> in, int inW, int inH, int outW, int outH) {
    // Needs inW * inH values in row order. Each axis gets a table of two neighbours and a weight,
    // so the loops below do no coordinate arithmetic.
    struct Tap {
        int a, b;
        float t;
    };
    auto taps = [](int inSize, int outSize) {
        std::vector<Tap> v(static_cast<size_t>(outSize));
        double scale = double(inSize) / outSize;
        for (int i = 0; i < outSize; ++i) {
            // Going from 2 to 4 samples, the positions are -0.25, 0.25, 0.75 and 1.25, clamped to
            // 0, 0.25, 0.75 and 1. The clamp repeats the edge value instead of reading outside the
            // input.
            double x = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(inSize - 1));
            int a = int(x);
            v[size_t(i)] = {a, std::min(a + 1, inSize - 1), float(x - a)};
        }
        return v;
    };
    auto tx = taps(inW, outW);
    auto ty = taps(inH, outH);
    std::vector<float> out(size_t(outW) * outH);
    std::vector<float> row0(static_cast<size_t>(outW)), row1(static_cast<size_t>(outW));
    auto horizontal = [&](int y, std::vector<float>& row) {
        const float* src = in.data() + size_t(y) * inW;
        for (int x = 0; x < outW; ++x) {
            const Tap& t = tx[size_t(x)];
            row[size_t(x)] = src[t.a] + (src[t.b] - src[t.a]) * t.t;
        }
    };
    int have0 = -1, have1 = -1;
    for (int y = 0; y < outH; ++y) {
        const Tap& t = ty[size_t(y)];
        // Source rows never go backwards as y grows, so the two latest stretched rows are kept.
        // When the upper row moves down by one, the old lower row is swapped into its place and
        // only one new row has to be stretched.
        if (have0 != t.a) {
            if (have1 == t.a) {
                std::swap(row0, row1);
                std::swap(have0, have1);
            } else {
                horizontal(t.a, row0);
                have0 = t.a;
            }
        }
        if (have1 != t.b) {
            horizontal(t.b, row1);
            have1 = t.b;
        }
        float* dst = out.data() + size_t(y) * outW;
        for (int x = 0; x < outW; ++x) {
            dst[x] = row0[size_t(x)] + (row1[size_t(x)] - row0[size_t(x)]) * t.t;
        }
    }
    return out;
}

} // namespace

std::pair<int, int> maskSize(int width, int height) {
    int longer = std::max(width, height);
    if (longer <= maxMaskSide) {
        return {width, height};
    }
    double s = double(maxMaskSide) / longer;
    // The lower bound keeps very thin pictures valid: at a tenth of the scale, a side of 1 would
    // round to 0 and leave no mask.
    return {std::clamp(int(std::lround(width * s)), 1, maxMaskSide),
            std::clamp(int(std::lround(height * s)), 1, maxMaskSide)};
}

bool hasPerson(std::span<const float> probabilities) {
    if (probabilities.empty()) {
        return false;
    }
    size_t count = 0;
    double sum = 0;
    for (float p : probabilities) {
        if (p >= 0.5f) {
            ++count;
            sum += p;
        }
    }
    // Both the share of pixels at 0.5 or more and their mean must reach their minimum, so neither
    // a few confident pixels nor a large doubtful area is enough. Of 100 values with four at 0.9,
    // the share is 0.04 and the mean 0.9. Testing count first prevents a division by zero.
    return count > 0 && double(count) >= minPersonFraction * double(probabilities.size()) &&
           sum / double(count) >= minPersonConfidence;
}

MaskOutcome computeMask(std::string_view base64, std::shared_ptr<const PersonModel> model) {
    auto bytes = Base64::decodeStrict(base64);
    if (!bytes || bytes->empty()) {
        return failure(undecodableText);
    }
    std::string error;
    if (!model) {
        auto shared = PersonModel::shared();
        if (shared) {
            model = *shared;
        } else {
            error = shared.error();
        }
    }
    // Decode just large enough for the model: the mask comes from its output, not from the pixels.
    int minSide = model ? std::max(model->inputWidth(), model->inputHeight()) : 256;
    auto image = decodeInputImage(*bytes, minSide);
    bytes.reset();
    if (!image) {
        return failure(undecodableText);
    }
    // Checked only after decoding, so an unreadable picture is reported as such even when the
    // model failed to load.
    if (!model) {
        return failure(requestFailedPrefix + error);
    }
    auto input = model->prepare(*image);
    std::vector<float> probabilities;
    if (auto inferred = model->infer(input, probabilities); !inferred) {
        return failure(requestFailedPrefix + inferred.error());
    }
    if (!hasPerson(probabilities)) {
        return failure(noPersonText);
    }
    // Uses the stored size, not the decoded one, so the mask's dimensions don't depend on how far
    // the decoder reduced the picture.
    auto [w, h] = maskSize(image->width, image->height);
    auto mask = upsample(probabilities, model->inputWidth(), model->inputHeight(), w, h);
    // The buffer only borrows mask's memory, so mask must outlive the pngBase64 call.
    MaskBuffer buffer{w, h, size_t(w) * sizeof(float), MaskBuffer::Format::Float32, mask.data()};
    auto png = pngBase64(buffer);
    if (!png) {
        return failure(noPersonText);
    }
    MaskOutcome out;
    out.pngBase64 = std::move(png);
    out.width = w;
    out.height = h;
    out.info = "person";
    return out;
}

} // namespace lumo::personmask
