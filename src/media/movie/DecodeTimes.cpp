#include "DecodeTimes.h"

namespace lumo::media {

void DecodeTimeDeriver::push(ffmpeg::Packet packet) {
    if (packet->pts == AV_NOPTS_VALUE) {
        packet->pts = packet->dts;
    }
    if (mode_ == Mode::undecided) {
        const bool derive = packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE;
        mode_ = derive ? Mode::deriving : Mode::passThrough;
    }
    if (mode_ == Mode::deriving) {
        unusedSlots_.push(packet->pts);
    }
    held_.push_back(std::move(packet));
}

void DecodeTimeDeriver::startDeriving() {
    // The depth seen: how many earlier packets of the window a packet is shown before.
    const std::size_t seen = std::min(held_.size(), window + 1);
    std::int64_t depth = codec_ ? std::max(codec_->video_delay, 0) : 0;
    for (std::size_t k = 1; k < seen; ++k) {
        std::int64_t overtaken = 0;
        for (std::size_t j = 0; j < k; ++j)
            overtaken += held_[j]->pts > held_[k]->pts;
        depth = std::max(depth, overtaken);
    }
    depth_ = depth;
    earliest_ = unusedSlots_.top();
    // One frame: the first packet's duration, else the step between the two earliest times.
    frame_ = held_[0]->duration > 0 ? held_[0]->duration : 0;
    if (frame_ == 0 && unusedSlots_.size() > 1) {
        auto slots = unusedSlots_;
        slots.pop();
        frame_ = slots.top() - earliest_;
    }
    frame_ = std::max<std::int64_t>(frame_, 1);
}

ffmpeg::Packet DecodeTimeDeriver::pop() {
    if (held_.empty()) {
        return nullptr;
    }
    if (mode_ == Mode::deriving) {
        // The packet goes out with a full window of what follows it, or at the end.
        if (held_.size() <= window && !finished_) {
            return nullptr;
        }
        if (depth_ < 0) {
            startDeriving();
        }
    }
    ffmpeg::Packet packet = std::move(held_.front());
    held_.pop_front();
    if (mode_ == Mode::deriving) {
        if (given_ < depth_) {
            packet->dts = earliest_ - (depth_ - given_) * frame_;
        } else {
            packet->dts = unusedSlots_.top();
            unusedSlots_.pop();
        }
        ++given_;
        if (last_ != AV_NOPTS_VALUE && packet->dts <= last_) {
            packet->dts = last_ + 1;
        }
    } else if (packet->dts == AV_NOPTS_VALUE && last_ != AV_NOPTS_VALUE) {
        packet->dts = last_ + std::max<std::int64_t>(packet->duration, 1);
    }
    if (packet->dts != AV_NOPTS_VALUE) {
        last_ = packet->dts;
    }
    return packet;
}

} // namespace lumo::media
