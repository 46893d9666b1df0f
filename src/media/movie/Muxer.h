#pragma once

#include "media/movie/FfmpegSupport.h"
#include "platform/Result.h"
#include "platform/WorkFolder.h"

#include <filesystem>
#include <optional>
#include <string>

namespace lumo::media {

// Owns the output of one export: the QuickTime muxer, and the file until the export succeeds. The
// file is made in a work folder beside its path and put there by finish(); a muxer destroyed
// before that removes what it wrote.
class Muxer {
public:
    Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;
    ~Muxer();

    Result<> open(const std::filesystem::path& path);

    AVFormatContext* context() { return oc_; }

    // A new output stream carrying the samples of from as they are: its codec parameters, time
    // base and tags. Null when out of memory.
    AVStream* addCopyOf(const AVStream* from);
    bool needsGlobalHeader() const { return (oc_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

    // Opens the file and writes the header, once every stream is added.
    Result<> start(AVDictionary** options);
    Result<> write(AVPacket* pkt);
    // Writes a packet read from another file, its times rescaled from that stream's time base into
    // output stream `to`.
    Result<> writeCopy(AVPacket* pkt, AVRational from, int to);
    Result<> finish();

private:
    AVFormatContext* oc_ = nullptr;
    std::filesystem::path path_;
    std::filesystem::path partial_;
    std::optional<WorkFolder> folder_;
};

} // namespace lumo::media
