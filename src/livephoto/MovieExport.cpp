#include "MovieExport.h"

#include "livephoto/LivePhotoMovie.h"
#include "media/movie/MovieAsset.h"
#include "media/movie/MovieExportSession.h"
#include "media/movie/MovieMetadata.h"
#include "platform/FileNames.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"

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

// One export attempt, made on the pool. onSuccess and onFailure run on the calling sequence once
// the export has ended, onFailure at once when no session could be made.
void run(const fs::path& input, const fs::path& output, ExportPreset preset,
         LocationPolicy location, std::function<void()> onSuccess, Failure onFailure) {
    auto session = MovieExportSession::create(input, preset);
    if (!session) {
        onFailure(tr("系统不支持 %@ 导出", std::string(exportPresetName(preset))));
        return;
    }
    session->setLocationPolicy(location);
    session->exportAsynchronously(output, [onSuccess, onFailure](const Result<>& exported) {
        if (exported) {
            onSuccess();
        } else {
            onFailure(exported.error());
        }
    });
}

using Finish = std::function<void(Result<fs::path>, std::string)>;

// The conversion, on a worker; finish delivers to the main queue.
void convert(const fs::path& video, const std::string& originalName, LocationPolicy location,
             const Finish& finish) {
    auto asset = MovieAsset::load(video);
    if (!asset || !asset->firstTrack(MediaKind::video)) {
        finish(Error{tr("录到的片段里没有视频轨道")}, originalName);
        return;
    }
    fs::path output = video;
    output.replace_extension("mov");
    if (output == video) { // a QuickTime movie that has to lose its place
        output = video.parent_path() / (video.stem().string() + "-without-place.mov");
    }
    std::string name =
        FileNames::fitted(std::string(FileNames::withoutExtension(originalName)) + ".mov");

    auto succeed = [finish, output, name] { finish(output, name); };
    auto exports = [video, output, name, location, finish, succeed] {
        run(video, output, ExportPreset::passthrough, location, succeed,
            [video, output, name, location, finish, succeed](std::string passThroughError) {
                run(video, output, ExportPreset::highestQuality, location, succeed,
                    [name, finish, passThroughError](std::string transcodeError) {
                        finish(Error{tr("直通失败：%@", passThroughError) +
                                     tr("；转码失败：%@", transcodeError)},
                               name);
                    });
            });
    };
    // The export sessions cannot write a still-image-time track; a Live Photo movie under another
    // name is copied by the Live Photo writer instead, which keeps it (and the pairing with it).
    if (!MovieMetadata::stillImageTime(video)) {
        exports();
        return;
    }
    // The copy answers on the main queue; the exports open the movie, so they go back to a worker.
    LivePhotoMovie::copyKeepingMarks(
        video, output,
        [succeed, exports](const Result<fs::path>& copied) {
            if (copied) {
                succeed();
            } else {
                WorkerPool::async(exports);
            }
        },
        location);
}

} // namespace

void ensureMov(const fs::path& video, const std::string& originalName,
               EnsureMovCompletion completion, LocationPolicy location) {
    Finish finish = [completion = std::move(completion)](Result<fs::path> movie, std::string name) {
        MainQueue::async([completion, movie = std::move(movie), name = std::move(name)] {
            completion(movie, name);
        });
    };
    if (lower(video.extension().string()) == ".mov" && location == LocationPolicy::keep) {
        finish(video, originalName);
        return;
    }
    WorkerPool::async([video, originalName, location, finish] {
        // A QuickTime movie without a place needs no new copy to lose it.
        if (location == LocationPolicy::remove && lower(video.extension().string()) == ".mov") {
            auto asset = MovieAsset::load(video);
            if (asset && !asset->capture.location) {
                finish(video, originalName);
                return;
            }
        }
        convert(video, originalName, location, finish);
    });
}

} // namespace lumo::LivePhotoExport
