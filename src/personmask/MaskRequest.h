#pragma once

// The work of one mask request, run synchronously on the calling thread; PersonMask::generate
// runs it on the worker pool.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::personmask {

struct MaskOutcome {
    std::optional<std::string> pngBase64;
    int width = 0;
    int height = 0;
    std::string info; // "person", or the failure text
};

inline constexpr const char* undecodableText = "输入图片无法解码";
inline constexpr const char* requestFailedPrefix = "分割请求失败：";
inline constexpr const char* noPersonText = "画面里没有检测到人物";

// The longest side of a mask; smaller images get a mask of their own size.
inline constexpr int maxMaskSide = 1024;

class PersonModel;

// One request on the calling thread, with model (the process-wide one when none is given).
MaskOutcome computeMask(std::string_view base64, std::shared_ptr<const PersonModel> model = {});

// The mask size for an image: the image's own, scaled down to fit maxMaskSide with the aspect kept.
std::pair<int, int> maskSize(int width, int height);

// The "no person" rule on the model's probabilities. The model is trained on pictures that hold a
// person and always answers with its best guess, so two things are asked of that guess: it covers
// at least minPersonFraction of the picture (pixels with a probability of 0.5 or more), and it is
// confident there (their mean probability is at least minPersonConfidence). Soft, hesitant guesses
// on objects (a cup, a star field, a machine) fail the second test; clear people down to about a
// tenth of the picture's height pass both.
inline constexpr double minPersonFraction = 0.01;
inline constexpr double minPersonConfidence = 0.89;
bool hasPerson(std::span<const float> probabilities);

} // namespace lumo::personmask
