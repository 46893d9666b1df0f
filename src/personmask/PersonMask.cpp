#include "PersonMask.h"

#include "MaskRequest.h"

#include "platform/Sequence.h"
#include "platform/WorkerPool.h"

namespace lumo::PersonMask {

namespace {

Result<Mask> maskOf(personmask::MaskOutcome outcome) {
    if (!outcome.pngBase64) {
        return Error{std::move(outcome.info)};
    }
    return Mask{std::move(*outcome.pngBase64), outcome.width, outcome.height,
                std::move(outcome.info)};
}

} // namespace

void generate(std::string b64, Completion completion) {
    WorkerPool::postTaskAndReply(
        [b64 = std::move(b64)]() mutable {
            // There is no foreground-subject service on this platform, so the request that would
            // try it first is skipped and the person segmentation runs straight away.
            personmask::MaskOutcome outcome;
            try {
                outcome = personmask::computeMask(b64);
            } catch (const std::exception& e) {
                // Out of memory on a huge picture, mostly; the page still gets its one answer.
                outcome = {};
                outcome.info = std::string(personmask::requestFailedPrefix) + e.what();
            }
            b64 = std::string();
            return maskOf(std::move(outcome));
        },
        std::move(completion));
}

} // namespace lumo::PersonMask
