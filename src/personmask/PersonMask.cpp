// TEMPORARY placeholder so that the shell links before the mask model lands: every request fails.
// The person-mask work replaces this file.
#include "PersonMask.h"

#include "platform/MainQueue.h"

namespace lumo::PersonMask {

void generate(std::string,
              std::function<void(std::optional<std::string>, int, int, std::string)> completion) {
    MainQueue::async([completion = std::move(completion)] {
        if (completion) {
            completion(std::nullopt, 0, 0, std::string("分割请求失败：") + "模型尚未就绪");
        }
    });
}

} // namespace lumo::PersonMask
