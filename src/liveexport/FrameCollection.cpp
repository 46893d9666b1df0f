/*
 * Gathers encoded frames in arrival order, choosing memory or a file for each one as it comes.
 * Both kinds share the list frames_, so the order survives the mix. The spill folder is made at
 * the first frame that needs it, and take() passes the duty of removing it to the taker.
 */
#include "liveexport/FrameCollection.h"

#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace lumo {
namespace fs = std::filesystem;

FrameCollection::FrameCollection(std::function<fs::path()> makeFolder)
    : makeFolder_(std::move(makeFolder)) {}

FrameCollection::~FrameCollection() {
    clear();
}

bool FrameCollection::add(std::vector<std::uint8_t> frame) {
    MainQueue::requireMainThread();
    if (bytes_ + frame.size() > limits.totalBytes) {
        return false;
    }
    // Decided per frame: with 60 MB of 64 in use, a 5 MB frame goes to a file, yet a 3 MB one
    // after it still goes to memory.
    if (bytesInMemory_ + frame.size() <= limits.memoryBytes) {
        bytesInMemory_ += frame.size();
        bytes_ += frame.size();
        frames_.push_back({std::move(frame), {}});
        return true;
    }
    if (spillFolder_.empty()) {
        // A name of its own: the folder of an earlier collection may still be being removed.
        std::string folder = (makeFolder_() / "frames-XXXXXX").string();
        if (!::mkdtemp(folder.data())) {
            return false;
        }
        spillFolder_ = folder;
    }
    // The number counts frames in memory too, so file numbers may skip but do not repeat within a
    // collection.
    fs::path file = spillFolder_ / ("frame-" + std::to_string(frames_.size()) + ".jpg");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool written = Files::writeAll(fd, frame.data(), frame.size()).ok();
    // close() comes first in the test so that it runs even after a failed write; it can also
    // report a write error itself.
    written = ::close(fd) == 0 && written;
    if (!written) {
        std::error_code ec;
        fs::remove(file, ec);
        return false;
    }
    bytes_ += frame.size();
    frames_.push_back({{}, file});
    return true;
}

void FrameCollection::clear() {
    MainQueue::requireMainThread();
    frames_.clear();
    removeSpilled(spillFolder_);
    spillFolder_.clear();
    bytes_ = 0;
    bytesInMemory_ = 0;
}

FrameCollection::Taken FrameCollection::take() {
    MainQueue::requireMainThread();
    // Moving leaves the members in an unspecified state, hence the explicit clears below.
    Taken taken{std::move(frames_), std::move(spillFolder_)};
    frames_.clear();
    spillFolder_.clear();
    bytes_ = 0;
    bytesInMemory_ = 0;
    return taken;
}

void FrameCollection::removeSpilled(const fs::path& folder) {
    if (folder.empty()) {
        return;
    }
    WorkerPool::async([folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
}

} // namespace lumo
