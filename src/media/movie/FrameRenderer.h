#pragma once

#include "media/movie/AffineTransform.h"
#include "media/movie/FfmpegSupport.h"
#include "platform/Result.h"

#include <optional>
#include <string>
#include <vector>

struct SwsContext;

namespace lumo::media {

// Turns decoded frames into encoder frames of a fixed even size: scale (swscale), then a window of
// the scaled frame copied with any quarter turn or mirroring.
class FrameRenderer {
public:
    FrameRenderer() = default;
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;
    ~FrameRenderer();

    // transform maps coded pixel coordinates to output pixel coordinates.
    Result<> configure(int codedWidth, int codedHeight, AffineTransform t, int outWidth,
                       int outHeight);

    // The rendered picture of src (valid until the next call).
    Result<> render(const AVFrame* src, AVFrame*& out);

private:
    void buildTables();
    void copyPlane(int plane);

    SwsContext* sws_ = nullptr;
    ffmpeg::Frame frame_, scaled_;
    int outWidth_ = 0, outHeight_ = 0;
    int scaledWidth_ = 0, scaledHeight_ = 0;
    int offsetX_ = 0, offsetY_ = 0;
    bool swap_ = false, columnsForward_ = true, rowsForward_ = true;
    std::vector<int> columnTable_[3], rowTable_[3];
};

} // namespace lumo::media
