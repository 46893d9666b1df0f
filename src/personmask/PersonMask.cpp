#include "PersonMask.h"

#include "MaskRequest.h"

#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"

namespace lumo::PersonMask {

void generate(std::string b64,
              std::function<void(std::optional<std::string>, int, int, std::string)> completion) {
    WorkerPool::async([b64 = std::move(b64), completion = std::move(completion)]() mutable {
        // There is no foreground-subject service on this platform, so the request that would try it
        // first is skipped and the person segmentation runs straight away.
        personmask::MaskOutcome outcome;
        try {
            outcome = personmask::computeMask(b64);
        } catch (const std::exception& e) {
            // Out of memory on a huge picture, mostly; the page still gets its one answer.
            outcome = {};
            outcome.info = std::string(personmask::requestFailedPrefix) + e.what();
        }
        b64 = std::string();
        MainQueue::async([outcome = std::move(outcome), completion = std::move(completion)] {
            if (completion) {
                completion(outcome.pngBase64, outcome.width, outcome.height, outcome.info);
            }
        });
    });
}

} // namespace lumo::PersonMask
