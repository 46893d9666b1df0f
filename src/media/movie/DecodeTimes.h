#pragma once
// Decode times for the packets of one stream whose container stores presentation times only.

#include "media/movie/FfmpegSupport.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

namespace lumo::media {

// Containers such as Matroska give a stream's packets presentation times only (the first ones,
// at least). Decode times are then derived as demuxers do for streams with reordered frames: with
// a reorder depth of D frames, the n-th packet in decode order is decoded at the (n - D)-th
// smallest presentation time, and the first D packets one frame apart before the earliest one.
// The depth is what the codec declares (its has_b_frames) or, when that says less, the most
// earlier packets of the first window any packet is shown before. A stream whose first packet has a
// decode time passes through, with a missing decode time later on taken as the previous one plus
// the duration.
//
// Packets go in in file order (push) and come out in the same order, with decode times, once
// enough of what follows them is known (pop). Decode times come out strictly increasing.
class DecodeTimeDeriver {
public:
    // Packets read ahead while decode times are derived: more than any reorder depth in practice.
    static constexpr std::size_t window = 16;

    // codec (which must outlive the deriver) declares how many frames it may hold back
    // (video_delay), read when the first decode time is derived: a demuxer may learn it only
    // while the first packets are read.
    explicit DecodeTimeDeriver(const AVCodecParameters* codec = nullptr) : codec_(codec) {}

    void push(ffmpeg::Packet packet);
    // No more packets: every one held can come out.
    void finish() { finished_ = true; }
    // The next packet with its decode time, or null when it needs more of what follows (or all
    // have come out). A packet whose decode time cannot be known (neither time) comes out without
    // one.
    ffmpeg::Packet pop();

private:
    void startDeriving();

    enum class Mode { undecided, passThrough, deriving };
    Mode mode_ = Mode::undecided;
    const AVCodecParameters* codec_;
    std::deque<ffmpeg::Packet> held_;
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> unusedSlots_;
    // Once deriving has started: the depth, the packets given out, and the first packets' times.
    std::int64_t depth_ = -1;
    std::int64_t given_ = 0;
    std::int64_t earliest_ = 0;
    std::int64_t frame_ = 1;
    bool finished_ = false;
    std::int64_t last_ = AV_NOPTS_VALUE;
};

} // namespace lumo::media
