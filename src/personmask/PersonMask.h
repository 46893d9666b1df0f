#pragma once

#include "platform/Result.h"

#include <functional>
#include <string>

namespace lumo::PersonMask {

// A mask: base64 8-bit grey PNG, its size, and what it covers ("person").
struct Mask {
    std::string pngBase64;
    int width = 0;
    int height = 0;
    std::string kind;
};

// Segments the people in an image given as base64 (JPEG, PNG, WebP or HEIC; strict base64). The
// work runs as one task on the worker pool; completion runs once, on the caller's sequence, with
// the mask or the failure text: "输入图片无法解码", "分割请求失败：" with the reason, or
// "画面里没有检测到人物".
//
// The mask lies on the image's stored pixel grid (an orientation tag is not applied) at the image's
// size, scaled down to at most 1024 pixels on the longer side with the aspect kept.
using Completion = std::function<void(Result<Mask> mask)>;
void generate(std::string b64, Completion completion);

} // namespace lumo::PersonMask
