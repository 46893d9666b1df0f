#include "MovieExport.h"

#include "livephoto/LivePhotoMovie.h"
#include "platform/MainQueue.h"
#include "platform/media/MovieAsset.h"
#include "platform/media/MovieExportSession.h"
#include "platform/media/MovieMetadata.h"

#include <cctype>
#include <memory>

namespace lumo::LivePhotoExport {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    for (char& c : s) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

using Failure = std::function<void(std::string)>;

// One export attempt. onSuccess and onFailure run on the main queue after an export, onFailure
// synchronously when no session could be made.
void run(const fs::path& input, const fs::path& output, ExportPreset preset,
         std::function<void()> onSuccess, Failure onFailure) {
    auto session = MovieExportSession::create(input, preset);
    if (!session) {
        onFailure("系统不支持 " + std::string(exportPresetName(preset)) + " 导出");
        return;
    }
    session->exportAsynchronously(output, [onSuccess, onFailure](MovieExportSession::Status status,
                                                                 std::optional<std::string> error) {
        MainQueue::async([status, error, onSuccess, onFailure] {
            if (status == MovieExportSession::Status::completed) {
                onSuccess();
            } else if (error) {
                onFailure(*error);
            } else {
                onFailure("导出状态 " + std::to_string(int(status)));
            }
        });
    });
}

} // namespace

void ensureMov(const fs::path& video, const std::string& originalName,
               EnsureMovCompletion completion) {
    if (lower(video.extension().string()) == ".mov") {
        completion(video, originalName, std::nullopt);
        return;
    }
    auto asset = MovieAsset::load(video);
    if (!asset || !asset->firstTrack(MediaKind::video)) {
        completion(std::nullopt, originalName, std::string("录到的片段里没有视频轨道"));
        return;
    }
    fs::path output = video;
    output.replace_extension("mov");
    std::string name = fs::path(originalName).replace_extension(".mov").string();

    auto succeed = [completion, output, name] { completion(output, name, std::nullopt); };
    auto exports = [video, output, name, completion, succeed] {
        run(video, output, ExportPreset::passthrough, succeed,
            [video, output, name, completion, succeed](std::string passThroughError) {
                run(video, output, ExportPreset::highestQuality, succeed,
                    [name, completion, passThroughError](std::string transcodeError) {
                        completion(std::nullopt, name,
                                   "直通失败：" + passThroughError + "；转码失败：" +
                                       transcodeError);
                    });
            });
    };
    // The export sessions cannot write a still-image-time track; a Live Photo movie under another
    // name is copied by the Live Photo writer instead, which keeps it (and the pairing with it).
    if (!MovieMetadata::stillImageTime(video)) {
        exports();
        return;
    }
    LivePhotoMovie::copyKeepingMarks(video, output,
                                     [succeed, exports](std::optional<fs::path> copied) {
                                         if (copied) {
                                             succeed();
                                         } else {
                                             exports();
                                         }
                                     });
}

} // namespace lumo::LivePhotoExport
