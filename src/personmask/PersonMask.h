#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumo::PersonMask {

// Segments the people in an image given as base64 (JPEG, PNG, WebP or HEIC; strict base64). The
// work runs as one task on the worker pool; completion runs once, on the main queue, with the mask
// as base64 8-bit grey PNG (none on failure), its width and height (0 on failure), and "person" or
// the failure text: "输入图片无法解码", "分割请求失败：" with the reason, or
// "画面里没有检测到人物".
//
// The mask lies on the image's stored pixel grid (an orientation tag is not applied) at the image's
// size, scaled down to at most 1024 pixels on the longer side with the aspect kept.
void generate(std::string b64, std::function<void(std::optional<std::string> pngBase64, int width,
                                                  int height, std::string info)>
                                   completion);

} // namespace lumo::PersonMask
