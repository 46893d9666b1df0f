#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumo::PersonMask {

// Segments the person in a base64 JPEG. completion runs once, on the main queue, with the mask as
// base64 8-bit grey PNG (none on failure), its width and height, and a text (the reason on
// failure).
void generate(std::string b64, std::function<void(std::optional<std::string> pngBase64, int width,
                                                  int height, std::string info)>
                                   completion);

} // namespace lumo::PersonMask
