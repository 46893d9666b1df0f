/*
 * Turns decoded pictures into YUV 4:2:0 output frames: swscale does the resizing, then table
 * lookups do mirroring, quarter turns, shifting and cropping. configure has to succeed first; it
 * reduces the transform to a scaled size, two directions and an offset, from which buildTables
 * makes a column and a row table per plane. render scales into scaled_ and has copyPlane fill
 * frame_, which is reused for each picture.
 */
#include "FrameRenderer.h"

#include "ExportSupport.h"
#include "platform/Text.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace lumo::media {
namespace {

// Positions outside the source repeat its nearest edge. With offset 2 and limit 4, eight forward
// entries are 0,0,0,1,2,3,3,3. With offset 4, four reversed entries are 3,2,1,0: a mirrored
// picture ends just before its offset, hence the -1. limit must be at least 1.
std::vector<int> indexTable(int outCount, int offset, bool forward, int limit) {
    std::vector<int> table(static_cast<std::size_t>(outCount));
    for (int i = 0; i < outCount; ++i) {
        int s = forward ? i - offset : offset - 1 - i;
        table[std::size_t(i)] = std::clamp(s, 0, limit - 1);
    }
    return table;
}

} // namespace

FrameRenderer::~FrameRenderer() {
    sws_freeContext(sws_);
}

Result<> FrameRenderer::configure(int codedWidth, int codedHeight, AffineTransform t, int outWidth,
                                  int outHeight) {
    constexpr double eps = 1e-9;
    outWidth_ = outWidth;
    outHeight_ = outHeight;
    if (std::fabs(t.b) < eps && std::fabs(t.c) < eps && std::fabs(t.a) > eps &&
        std::fabs(t.d) > eps) {
        swap_ = false;
        // Even and at least 2, so that the halved chroma planes are never empty; 853 becomes 854.
        scaledWidth_ = roundUpEven(std::max(2, int(std::lround(codedWidth * std::fabs(t.a)))));
        scaledHeight_ = roundUpEven(std::max(2, int(std::lround(codedHeight * std::fabs(t.d)))));
        columnsForward_ = t.a > 0;
        rowsForward_ = t.d > 0;
    } else if (std::fabs(t.a) < eps && std::fabs(t.d) < eps && std::fabs(t.b) > eps &&
               std::fabs(t.c) > eps) {
        // Output x follows coded y, output y follows coded x.
        swap_ = true;
        // Scaling comes before the turn, so the coded width takes b, the factor that leads to
        // output y. With b = 1, c = -1 and tx = 1080, output column 0 shows scaled row 1079.
        scaledWidth_ = roundUpEven(std::max(2, int(std::lround(codedWidth * std::fabs(t.b)))));
        scaledHeight_ = roundUpEven(std::max(2, int(std::lround(codedHeight * std::fabs(t.c)))));
        columnsForward_ = t.c > 0; // output x against scaled rows
        rowsForward_ = t.b > 0;    // output y against scaled columns
    } else {
        return Error{tr("不支持的画面变换")};
    }
    // Offsets kept even so that the half-size chroma planes line up with luma.
    offsetX_ = 2 * int(std::lround(t.tx / 2));
    // An offset of 5 becomes 6, which is exactly 3 in the chroma planes.
    offsetY_ = 2 * int(std::lround(t.ty / 2));
    frame_.reset(av_frame_alloc());
    scaled_.reset(av_frame_alloc());
    frame_->format = scaled_->format = AV_PIX_FMT_YUV420P;
    frame_->width = outWidth;
    frame_->height = outHeight;
    scaled_->width = scaledWidth_;
    scaled_->height = scaledHeight_;
    if (av_frame_get_buffer(frame_.get(), 0) < 0 || av_frame_get_buffer(scaled_.get(), 0) < 0) {
        return Error{tr("内存不足")};
    }
    buildTables();
    return {};
}

Result<> FrameRenderer::render(const AVFrame* src, AVFrame*& out) {
    // The context is rebuilt when the source's size or format changes, so a change in mid-stream
    // still yields the same scaled size.
    sws_ = sws_getCachedContext(sws_, src->width, src->height, AVPixelFormat(src->format),
                                scaledWidth_, scaledHeight_, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    if (!sws_) {
        return Error{tr("无法转换画面格式")};
    }
    // The encoder may still hold a reference to the last frame's buffers; frame_ then gets buffers
    // of its own instead of overwriting a picture in use.
    if (av_frame_make_writable(frame_.get()) < 0) {
        return Error{tr("内存不足")};
    }
    sws_scale(sws_, src->data, src->linesize, 0, src->height, scaled_->data, scaled_->linesize);
    for (int plane = 0; plane < 3; ++plane) {
        copyPlane(plane);
    }
    out = frame_.get();
    return {};
}

void FrameRenderer::buildTables() {
    for (int plane = 0; plane < 3; ++plane) {
        int shift = plane == 0 ? 0 : 1;
        int ow = outWidth_ >> shift, oh = outHeight_ >> shift;
        int sw = scaledWidth_ >> shift, sh = scaledHeight_ >> shift;
        int ox = offsetX_ >> shift, oy = offsetY_ >> shift;
        // For each output column and row, the scaled frame's column or row it shows.
        columnTable_[plane] = indexTable(ow, ox, columnsForward_, swap_ ? sh : sw);
        // After a quarter turn the limits trade places: columns index scaled rows, and rows index
        // scaled columns.
        rowTable_[plane] = indexTable(oh, oy, rowsForward_, swap_ ? sw : sh);
    }
}

void FrameRenderer::copyPlane(int plane) {
    int shift = plane == 0 ? 0 : 1;
    int ow = outWidth_ >> shift, oh = outHeight_ >> shift;
    const uint8_t* src = scaled_->data[plane];
    int srcStride = scaled_->linesize[plane];
    uint8_t* dst = frame_->data[plane];
    int dstStride = frame_->linesize[plane];
    const auto& cols = columnTable_[plane];
    const auto& rows = rowTable_[plane];
    for (int y = 0; y < oh; ++y) {
        uint8_t* d = dst + std::ptrdiff_t(y) * dstStride;
        if (!swap_) {
            const uint8_t* s = src + std::ptrdiff_t(rows[y]) * srcStride;
            for (int x = 0; x < ow; ++x) {
                d[x] = s[cols[x]];
            }
        } else {
            // Output row y shows scaled column rows[y]; output column x shows scaled row cols[x].
            const uint8_t* s = src + rows[y];
            for (int x = 0; x < ow; ++x) {
                // One step along the output row is a whole line in the source, hence the stride.
                d[x] = s[std::ptrdiff_t(cols[x]) * srcStride];
            }
        }
    }
}

} // namespace lumo::media
