/*
 * Copies picked files into a fresh inbox folder on a worker thread and replies with the paths that
 * were copied. A failed source is left out, and the rest keep their order.
 */
#include "DocumentPicker.h"

#include "platform/FileCopy.h"
#include "platform/Paths.h"
#include "platform/Sequence.h"
#include "platform/WorkerPool.h"

#include <glib.h>

namespace lumo::DocumentInbox {
namespace fs = std::filesystem;

fs::path folder() {
    return Paths::temporary() / "lumo-inbox";
}

void copy(std::vector<fs::path> sources, std::function<void(std::vector<fs::path>)> done) {
    WorkerPool::postTaskAndReply(
        [sources = std::move(sources)] {
            std::vector<fs::path> copies;
            std::error_code ec;
            fs::create_directories(folder(), ec);
            // A folder of its own per pick keeps the files' own names, however many share one.
            std::string pattern = (folder() / "pick-XXXXXX").string();
            // Replaces the X characters in pattern in place, so pattern then holds the real folder
            // name. On failure done still gets an empty list.
            if (g_mkdtemp(pattern.data()) != nullptr) {
                fs::path pick(pattern);
                for (const auto& source : sources) {
                    fs::path target = pick / source.filename();
                    // Two picked files named a.jpg become a.jpg and a-2.jpg; a third becomes
                    // a-3.jpg.
                    for (int n = 2; fs::exists(target, ec); ++n) {
                        target = pick / (source.stem().string() + "-" + std::to_string(n) +
                                         source.extension().string());
                    }
                    if (FileCopy::copyToNewFile(source, target)) {
                        copies.push_back(target);
                    }
                }
            }
            return copies;
        },
        std::move(done));
}

} // namespace lumo::DocumentInbox
