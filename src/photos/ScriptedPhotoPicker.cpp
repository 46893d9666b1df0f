// The photo picker that tests answer through the scripted presenter.
#include "photos/PhotoPicker.h"
#include "platform/MainQueue.h"
#include "platform/ui/ScriptedPresenter.h"

namespace lumo {
namespace {

// Carries the configuration to the test as a JSON event named "photoPicker" and turns the JSON
// answer back into results. It holds no state of its own: what the answer needs travels in the
// callback's captures.
class ScriptedPhotoPicker : public PhotoPicker {
public:
    bool present(Presenter& presenter, const PhotoPickerConfiguration& configuration,
                 Finish finish) override {
        MainQueue::requireMainThread();
        // Any other presenter cannot script an answer, so present gives false before an event is
        // built, and finish is not called.
        auto* scripted = dynamic_cast<ScriptedPresenter*>(&presenter);
        if (!scripted) {
            return false;
        }
        JsonValue filter = JsonValue::array();
        // The filter is a set of bits tested one by one, so images and videos together give
        // ["images", "videos"], in this fixed order, and no known bit gives [].
        if (configuration.filter & PhotoPickerConfiguration::images) {
            filter.push_back("images");
        }
        if (configuration.filter & PhotoPickerConfiguration::livePhotos) {
            filter.push_back("livePhotos");
        }
        if (configuration.filter & PhotoPickerConfiguration::videos) {
            filter.push_back("videos");
        }
        JsonValue assets = JsonValue::array();
        for (const auto& entry : configuration.assets) {
            JsonValue names = JsonValue::array();
            for (const auto& r : entry.resources) {
                // The bare file name goes into the event, so it does not depend on the folder the
                // resource lies in.
                names.push_back(r.file.filename().string());
            }
            assets.push_back({{"localIdentifier", entry.asset.localIdentifier},
                              {"mediaType", static_cast<int>(entry.asset.mediaType)},
                              {"live", entry.asset.isLivePhoto()},
                              {"durationMs", entry.asset.durationMs},
                              {"creationTime", entry.asset.creationTime},
                              {"names", names}});
        }
        JsonValue event = {
            {"filter", filter},
            {"openFiles", bool(configuration.openFiles)},
            {"assets", assets},
            {"selectionLimit", configuration.selectionLimit},
            {"representation",
             configuration.representation == PhotoPickerConfiguration::Representation::current
                 ? "current"
                 : "compatible"},
            {"boundToLibrary", configuration.library != nullptr}};
        // Copied out because configuration is only a reference, which the callback must not rely
        // on when the answer comes.
        bool bound = configuration.library != nullptr;
        return scripted->presentCustom(
            "photoPicker", std::move(event),
            [bound, openFiles = configuration.openFiles,
             finish = std::move(finish)](const JsonValue& answer) {
                // An object with "openFiles" true picks the other way out: openFiles is queued on
                // the main queue and finish is not called. When the configuration has no
                // openFiles, the same answer falls through and finishes with no results.
                if (openFiles && answer.is_object() && answer.value("openFiles", false)) {
                    MainQueue::async(openFiles);
                    return;
                }
                std::vector<PhotoPickerResult> results;
                // An answer that is not an array leaves results empty, and finish still runs.
                if (answer.is_array()) {
                    for (const auto& entry : answer) {
                        PhotoPickerResult result;
                        // Without a library behind it, the picker knows no identifiers.
                        if (bound && entry.is_string()) {
                            result.assetIdentifier = entry.get<std::string>();
                        }
                        // Each entry adds a result even when it sets no identifier: with a
                        // library, ["a", 1] gives two results and only the first gets one here.
                        results.push_back(std::move(result));
                    }
                }
                finish(std::move(results));
            });
    }
};

} // namespace

std::shared_ptr<PhotoPicker> makeScriptedPhotoPicker() {
    return std::make_shared<ScriptedPhotoPicker>();
}

} // namespace lumo
