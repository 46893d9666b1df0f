/*
 * Writes a QuickTime file under a temporary name and moves it to its real path once it is
 * complete. The calls go in order: open, addCopyOf for the streams, start, the packet writes, then
 * finish. They share the format context oc_ and the work folder, which the muxer holds until
 * finish succeeds or it is destroyed.
 */
#include "Muxer.h"

#include "ExportSupport.h"
#include "platform/Text.h"

namespace lumo::media {

// This body runs before the members are destroyed, so the file is closed before folder_ goes. oc_
// is still null if open never allocated it.
Muxer::~Muxer() {
    if (oc_) {
        if (oc_->pb) {
            avio_closep(&oc_->pb);
        }
        avformat_free_context(oc_);
    }
}

Result<> Muxer::open(const std::filesystem::path& path) {
    // Written in a work folder beside path, and moved there once complete, so that an export
    // killed halfway leaves nothing under path (and the folder is cleaned up by a later one).
    auto folder = WorkFolder::create(path.parent_path(), WorkFolder::partialPrefix);
    if (!folder) {
        return folder.failure();
    }
    folder_.emplace(std::move(*folder));
    path_ = path;
    partial_ = folder_->path() / path.filename();
    int rc = avformat_alloc_output_context2(&oc_, nullptr, "mov", partial_.c_str());
    if (rc < 0 || !oc_) {
        return Error{describe(tr("无法创建影片："), rc)};
    }
    return {};
}

AVStream* Muxer::addCopyOf(const AVStream* from) {
    AVStream* os = avformat_new_stream(oc_, nullptr);
    if (!os || avcodec_parameters_copy(os->codecpar, from->codecpar) < 0) {
        return nullptr;
    }
    // A tag from another container may not suit QuickTime; zero lets the muxer choose, and the
    // caller may still set one before start.
    os->codecpar->codec_tag = 0;
    os->time_base = from->time_base;
    av_dict_copy(&os->metadata, from->metadata, 0);
    return os;
}

Result<> Muxer::start(AVDictionary** options) {
    int rc = avio_open(&oc_->pb, partial_.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        return Error{describe(tr("无法写入影片："), rc)};
    }
    // Entries the muxer recognizes are taken out of options; the caller frees what remains.
    rc = avformat_write_header(oc_, options);
    if (rc < 0) {
        return Error{describe(tr("无法写入影片："), rc)};
    }
    return {};
}

Result<> Muxer::write(AVPacket* pkt) {
    int rc = av_interleaved_write_frame(oc_, pkt);
    if (rc < 0) {
        return Error{describe(tr("写入影片失败："), rc)};
    }
    return {};
}

Result<> Muxer::writeCopy(AVPacket* pkt, AVRational from, int to) {
    // The stream's time base is read here, after start, because writing the header may have
    // changed it.
    av_packet_rescale_ts(pkt, from, oc_->streams[to]->time_base);
    pkt->stream_index = to;
    pkt->pos = -1;
    return write(pkt);
}

Result<> Muxer::finish() {
    int rc = av_write_trailer(oc_);
    if (rc < 0) {
        return Error{describe(tr("写入影片失败："), rc)};
    }
    rc = avio_closep(&oc_->pb);
    if (rc < 0) {
        return Error{describe(tr("写入影片失败："), rc)};
    }
    // The move comes after the close, so the final name only ever gets fully flushed data. If it
    // fails, folder_ stays until destruction.
    if (auto moved = WorkFolder::moveInto(partial_, path_); !moved) {
        return moved;
    }
    folder_.reset();
    return {};
}

} // namespace lumo::media
