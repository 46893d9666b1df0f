/*
 * Evaluates a float graph with plain loops over the operators' definitions, with no threading. A
 * run gives every graph value a slot in a shared list of buffers, fills the input's slot and
 * executes the nodes in list order; each node sizes its own output slot, reads its operands and
 * hands both to the loop for its kind. Constants stay in the graph and never enter the slots.
 * Nothing here checks shapes, indices or order, so the graph must already satisfy what validate
 * demands.
 */
#include "ReferenceKernels.h"

#include <algorithm>
#include <cmath>

namespace lumo::personmask::reference {
namespace {

// Treats a shape as batch, height, width, channel with channels adjacent in memory; the shape must
// have at least four entries. For [1,4,5,3], at(0,2,1,2) is ((0*4+2)*5+1)*3+2 = 35. Casting b
// first keeps the whole sum in size_t, so a negative coordinate would wrap: callers test ranges
// beforehand.
struct Dims {
    int n, h, w, c;
    explicit Dims(const std::vector<int>& s) : n(s[0]), h(s[1]), w(s[2]), c(s[3]) {}
    size_t at(int b, int y, int x, int ch) const { return ((size_t(b) * h + y) * w + x) * c + ch; }
};

// The default infinite bounds leave v unchanged. A NaN also passes through, since both comparisons
// with it are false.
float clampTo(const Node& n, float v) {
    return std::min(std::max(v, n.outputMin), n.outputMax);
}

// A constant's slot in values stays empty, so an operand that may be constant has to be fetched
// through here.
const std::vector<float>& contents(const Graph& g, std::vector<std::vector<float>>& values, int v) {
    const Value& value = g.values[size_t(v)];
    return value.isConstant ? value.constant : values[size_t(v)];
}

// Reads the constant directly, so a bias has to be a constant value and not the result of another
// node.
float biasOf(const Graph& g, const Node& n, int channel) {
    return n.bias == -1 ? 0.f : g.values[size_t(n.bias)].constant[size_t(channel)];
}

// A plain or a depthwise convolution, as n's kind says.
void conv(const Graph& g, const Node& n, const std::vector<float>& in, std::vector<float>& out) {
    const bool depthwise = n.kind == NodeKind::DepthwiseConv2d;
    Dims di(g.values[size_t(n.input)].shape);
    Dims dout(g.values[size_t(n.output)].shape);
    Dims df(g.values[size_t(n.filter)].shape);
    const auto& f = g.values[size_t(n.filter)].constant;
    for (int b = 0; b < dout.n; ++b) {
        for (int oy = 0; oy < dout.h; ++oy) {
            for (int ox = 0; ox < dout.w; ++ox) {
                for (int oc = 0; oc < dout.c; ++oc) {
                    // Accumulates in double and rounds to float once at the end, which keeps
                    // rounding error from growing with the kernel size.
                    double sum = biasOf(g, n, oc);
                    for (int ky = 0; ky < n.kernelH; ++ky) {
                        // With stride 2, padTop 1 and no dilation, output row 3 starts at input
                        // row 5. Skipping rows and columns outside the input has the same effect
                        // as padding with zeros.
                        int iy = oy * n.strideH - n.padTop + ky * n.dilationH;
                        if (iy < 0 || iy >= di.h) {
                            continue;
                        }
                        for (int kx = 0; kx < n.kernelW; ++kx) {
                            int ix = ox * n.strideW - n.padLeft + kx * n.dilationW;
                            if (ix < 0 || ix >= di.w) {
                                continue;
                            }
                            if (depthwise) {
                                // Each input channel feeds depthMultiplier consecutive outputs:
                                // with a multiplier of 2, output channel 5 reads input channel 2.
                                // The depthwise filter is indexed [0, row, column, output
                                // channel], the plain one [output channel, row, column, input
                                // channel].
                                int ic = oc / n.depthMultiplier;
                                sum += double(in[di.at(b, iy, ix, ic)]) * f[df.at(0, ky, kx, oc)];
                            } else {
                                for (int ic = 0; ic < di.c; ++ic) {
                                    sum +=
                                        double(in[di.at(b, iy, ix, ic)]) * f[df.at(oc, ky, kx, ic)];
                                }
                            }
                        }
                    }
                    out[dout.at(b, oy, ox, oc)] = clampTo(n, float(sum));
                }
            }
        }
    }
}

// Works from the input side: each input pixel spreads its kernel window over the output, and
// overlapping windows add up. Bias and bounds can only be applied once every contribution is in,
// hence the separate accumulator and the second pass.
void transposeConv(const Graph& g, const Node& n, const std::vector<float>& in,
                   std::vector<float>& out) {
    Dims di(g.values[size_t(n.input)].shape);
    Dims dout(g.values[size_t(n.output)].shape);
    Dims df(g.values[size_t(n.filter)].shape);
    const auto& f = g.values[size_t(n.filter)].constant;
    std::vector<double> acc(out.size(), 0.0);
    for (int b = 0; b < di.n; ++b) {
        for (int iy = 0; iy < di.h; ++iy) {
            for (int ix = 0; ix < di.w; ++ix) {
                for (int ky = 0; ky < n.kernelH; ++ky) {
                    // With stride 2 and padTop 1, a kernel of 3 puts input row 0 on output rows
                    // -1, 0 and 1; row -1 is cropped away.
                    int oy = iy * n.strideH + ky - n.padTop;
                    if (oy < 0 || oy >= dout.h) {
                        continue;
                    }
                    for (int kx = 0; kx < n.kernelW; ++kx) {
                        int ox = ix * n.strideW + kx - n.padLeft;
                        if (ox < 0 || ox >= dout.w) {
                            continue;
                        }
                        for (int oc = 0; oc < dout.c; ++oc) {
                            double sum = 0;
                            for (int ic = 0; ic < di.c; ++ic) {
                                sum += double(in[di.at(b, iy, ix, ic)]) * f[df.at(oc, ky, kx, ic)];
                            }
                            acc[dout.at(b, oy, ox, oc)] += sum;
                        }
                    }
                }
            }
        }
    }
    // A cell that no window reached, as when the stride exceeds the kernel, still gets its bias
    // and bounds here.
    for (int b = 0; b < dout.n; ++b) {
        for (int y = 0; y < dout.h; ++y) {
            for (int x = 0; x < dout.w; ++x) {
                for (int oc = 0; oc < dout.c; ++oc) {
                    size_t i = dout.at(b, y, x, oc);
                    out[i] = clampTo(n, float(acc[i] + biasOf(g, n, oc)));
                }
            }
        }
    }
}

// Padded cells do not count towards the average, as in TensorFlow.
void averagePool(const Graph& g, const Node& n, const std::vector<float>& in,
                 std::vector<float>& out) {
    Dims di(g.values[size_t(n.input)].shape);
    Dims dout(g.values[size_t(n.output)].shape);
    for (int b = 0; b < dout.n; ++b) {
        for (int oy = 0; oy < dout.h; ++oy) {
            for (int ox = 0; ox < dout.w; ++ox) {
                for (int c = 0; c < dout.c; ++c) {
                    double sum = 0;
                    int count = 0;
                    for (int ky = 0; ky < n.kernelH; ++ky) {
                        int iy = oy * n.strideH - n.padTop + ky;
                        for (int kx = 0; kx < n.kernelW; ++kx) {
                            int ix = ox * n.strideW - n.padLeft + kx;
                            if (iy >= 0 && iy < di.h && ix >= 0 && ix < di.w) {
                                sum += in[di.at(b, iy, ix, c)];
                                ++count;
                            }
                        }
                    }
                    // A 3 by 3 window padded by one at the top left corner of a larger input
                    // divides by 4, not 9. A window lying wholly in the padding gives 0 instead of
                    // dividing by zero.
                    out[dout.at(b, oy, ox, c)] = clampTo(n, count ? float(sum / count) : 0.f);
                }
            }
        }
    }
}

void binary(const Graph& g, const Node& n, const std::vector<float>& a, const std::vector<float>& b,
            std::vector<float>& out) {
    const auto& sa = g.values[size_t(n.input)].shape;
    const auto& sb = g.values[size_t(n.input2)].shape;
    const auto& so = g.values[size_t(n.output)].shape;
    size_t rank = so.size();
    // Shapes right-aligned to the output's rank; a dimension of 1 is broadcast.
    auto aligned = [&](const std::vector<int>& s) {
        std::vector<int> r(rank, 1);
        // A shape [3] becomes [1,1,1,3] at rank 4. Neither operand may have a higher rank than the
        // output, or the offset would turn negative.
        std::copy(s.begin(), s.end(), r.begin() + long(rank - s.size()));
        return r;
    };
    auto da = aligned(sa), db = aligned(sb);
    std::vector<int> index(rank, 0);
    for (size_t i = 0; i < out.size(); ++i) {
        size_t ia = 0, ib = 0;
        for (size_t d = 0; d < rank; ++d) {
            // A broadcast dimension adds nothing to the offset: an operand [1,1,3] at output index
            // (2,1,2) is read at element 2.
            ia = ia * size_t(da[d]) + size_t(da[d] == 1 ? 0 : index[d]);
            ib = ib * size_t(db[d]) + size_t(db[d] == 1 ? 0 : index[d]);
        }
        float v = n.kind == NodeKind::Add ? a[ia] + b[ib] : a[ia] * b[ib];
        out[i] = clampTo(n, v);
        // Advances the index like an odometer, last dimension first, carrying leftwards, so it
        // stays in step with the flat position i.
        for (size_t d = rank; d-- > 0;) {
            if (++index[d] < so[d]) {
                break;
            }
            index[d] = 0;
        }
    }
}

// Where output index i samples the input, and the two neighbours with the weight of the upper one.
void sample(const Node& n, int i, int inSize, int outSize, int& lo, int& hi, float& t) {
    float scale;
    float pos;
    if (n.alignCorners) {
        // Puts the first and last samples on the input's ends: from 4 to 7 the scale is 0.5 and
        // index 6 lands on 3. A single output samples position 0.
        scale = outSize > 1 ? float(inSize - 1) / float(outSize - 1) : 0.f;
        pos = float(i) * scale;
    } else {
        scale = float(inSize) / float(outSize);
        pos = n.halfPixelCenters ? (float(i) + 0.5f) * scale - 0.5f : float(i) * scale;
    }
    float base = std::floor(pos);
    // Positions can fall outside the input: from 2 to 4 with half-pixel centres, index 0 lands on
    // -0.25 and index 3 on 1.25. Both neighbours then collapse onto the edge pixel, and the weight
    // is reset to 0 below.
    lo = std::max(int(base), 0);
    hi = std::min(int(std::ceil(pos)), inSize - 1);
    lo = std::min(lo, inSize - 1);
    t = pos - float(lo);
    if (hi == lo) {
        t = 0;
    }
}

// Takes its sizes from the shapes of the two values, not from newHeight and newWidth, and does not
// apply the node's output bounds.
void resize(const Graph& g, const Node& n, const std::vector<float>& in, std::vector<float>& out) {
    Dims di(g.values[size_t(n.input)].shape);
    Dims dout(g.values[size_t(n.output)].shape);
    for (int b = 0; b < dout.n; ++b) {
        for (int y = 0; y < dout.h; ++y) {
            int y0, y1;
            float ty;
            sample(n, y, di.h, dout.h, y0, y1, ty);
            for (int x = 0; x < dout.w; ++x) {
                int x0, x1;
                float tx;
                sample(n, x, di.w, dout.w, x0, x1, tx);
                for (int c = 0; c < dout.c; ++c) {
                    float top = in[di.at(b, y0, x0, c)] * (1 - tx) + in[di.at(b, y0, x1, c)] * tx;
                    float bottom =
                        in[di.at(b, y1, x0, c)] * (1 - tx) + in[di.at(b, y1, x1, c)] * tx;
                    out[dout.at(b, y, x, c)] = top * (1 - ty) + bottom * ty;
                }
            }
        }
    }
}

} // namespace

void runNode(const Graph& g, const Node& n, std::vector<std::vector<float>>& values) {
    auto& out = values[size_t(n.output)];
    // The output is cleared before any operand is read, so a node must not write to a value it
    // also reads.
    out.assign(size_t(elementCount(g.values[size_t(n.output)].shape)), 0.f);
    const auto& in = contents(g, values, n.input);
    switch (n.kind) {
    case NodeKind::Conv2d:
        conv(g, n, in, out);
        break;
    case NodeKind::DepthwiseConv2d:
        conv(g, n, in, out);
        break;
    case NodeKind::TransposeConv:
        transposeConv(g, n, in, out);
        break;
    case NodeKind::AveragePool2d:
        averagePool(g, n, in, out);
        break;
    case NodeKind::Add:
    case NodeKind::Mul:
        binary(g, n, in, contents(g, values, n.input2), out);
        break;
    case NodeKind::HardSwish:
        for (size_t i = 0; i < out.size(); ++i) {
            float x = in[i];
            // Gives 0 up to -3 and x itself from 3 on; in between, x = 1 gives 1 * 4 / 6, about
            // 0.667.
            out[i] = clampTo(n, x * std::min(std::max(x + 3.f, 0.f), 6.f) / 6.f);
        }
        break;
    case NodeKind::Relu:
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = clampTo(n, std::max(in[i], 0.f));
        }
        break;
    case NodeKind::Logistic:
        for (size_t i = 0; i < out.size(); ++i) {
            // For a very negative input the exponential overflows to infinity and the quotient
            // becomes 0, not NaN.
            out[i] = clampTo(n, float(1.0 / (1.0 + std::exp(-double(in[i])))));
        }
        break;
    case NodeKind::ResizeBilinear:
        resize(g, n, in, out);
        break;
    }
}

std::vector<float> run(const Graph& g, std::span<const float> input) {
    std::vector<std::vector<float>> values(g.values.size());
    // The caller must supply as many floats as the input's shape holds; the length is not
    // compared.
    values[size_t(g.input)].assign(input.begin(), input.end());
    for (const Node& n : g.nodes) {
        runNode(g, n, values);
    }
    // The result comes from a slot, so the graph's output must not be a constant, whose slot is
    // empty.
    return std::move(values[size_t(g.output)]);
}

} // namespace lumo::personmask::reference
