#pragma once

#include "liveexport/LiveFrames.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace lumo {

// The encoded frames of one export as they arrive, in arrival order: in memory up to a budget,
// in files of a scratch folder beyond it, and never more than a limit in all, so that a page
// cannot make the shell hold more than the budget however many or large frames it sends.
// Main thread only.
class FrameCollection {
public:
    struct Limits {
        std::size_t memoryBytes = std::size_t(64) << 20;
        std::uint64_t totalBytes = std::uint64_t(2) << 30;
    };
    Limits limits;

    // makeFolder gives a folder; frames beyond the memory budget go to a new folder
    // "frames-XXXXXX" (private to the user) inside it.
    explicit FrameCollection(std::function<std::filesystem::path()> makeFolder);
    ~FrameCollection();
    FrameCollection(const FrameCollection&) = delete;
    FrameCollection& operator=(const FrameCollection&) = delete;

    // Appends a frame. False, keeping nothing of it, when it would take the collection past
    // limits.totalBytes or cannot be written out.
    bool add(std::vector<std::uint8_t> frame);

    std::size_t size() const { return frames_.size(); }
    bool empty() const { return frames_.empty(); }
    // Bytes of all frames, and of those held in memory.
    std::uint64_t bytes() const { return bytes_; }
    std::size_t bytesInMemory() const { return bytesInMemory_; }
    // The folder of the frames written out; empty while none was.
    const std::filesystem::path& spillFolder() const { return spillFolder_; }

    // Drops every frame; frames written out are removed in the background.
    void clear();

    // Hands every frame over and leaves the collection empty. The frames written out stay in
    // spillFolder until the taker calls removeSpilled.
    struct Taken {
        std::vector<LiveFrames::EncodedFrame> frames;
        std::filesystem::path spillFolder;
    };
    Taken take();

    // Removes a spill folder with its files, in the background; nothing for an empty path.
    static void removeSpilled(const std::filesystem::path& folder);

private:
    std::function<std::filesystem::path()> makeFolder_;
    std::vector<LiveFrames::EncodedFrame> frames_;
    std::filesystem::path spillFolder_;
    std::uint64_t bytes_ = 0;
    std::size_t bytesInMemory_ = 0;
};

} // namespace lumo
