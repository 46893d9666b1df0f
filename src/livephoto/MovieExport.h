#pragma once
// Container conversion of a movie that is added to a Live Photo as it is (an imported camera
// clip): it only has to be a QuickTime movie.

#include "media/LocationPolicy.h"
#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumo::LivePhotoExport {

// Receives the QuickTime movie or the failure text, and the file name to give the movie.
using EnsureMovCompletion =
    std::function<void(Result<std::filesystem::path> movie, std::string name)>;

// A ".mov" file (any case) is passed on at once, untouched. Otherwise the movie is converted next
// to the input (same path, extension "mov"; the name is originalName's stem + ".mov"): first by a
// pass-through container change, then, if that fails, by a high-quality transcode, on the worker
// pool. Returns at once; completion is called once, on the main queue.
// Failure texts: "录到的片段里没有视频轨道", or "直通失败：<e1>；转码失败：<e2>" where each
// attempt's text is the export's error or "系统不支持 <preset> 导出".
// When and where the clip was taken travels with it (the header's creation time and the creation
// date and place items); location can leave the place out.
void ensureMov(const std::filesystem::path& video, const std::string& originalName,
               EnsureMovCompletion completion, LocationPolicy location = LocationPolicy::keep);

} // namespace lumo::LivePhotoExport
