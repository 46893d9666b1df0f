// The part of finishing a save that reaches the photo library and the Live Photo saver.
#include "SaveFinish.h"

#include "SavedEncoding.h"
#include "SavedMetadata.h"
#include "livephoto/LivePhotoExport.h"
#include "photos/PhotoLibrary.h"
#include "platform/Haptics.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"

namespace lumo::SaveFinish {
namespace fs = std::filesystem;

namespace {

// The library answers on its own threads; the finish goes on on the main queue.
void onMain(std::function<void()> step) {
    if (MainQueue::isMainThread()) {
        step();
    } else {
        MainQueue::async(std::move(step));
    }
}

// A recipe is kept as the page wrote it when it is a JSON object with a version and an edit, of a
// size a catalog row may take; none otherwise.
constexpr std::size_t maxRecipeBytes = 1 << 20;

std::optional<std::string> checkedRecipe(const std::string& text) {
    if (text.empty() || text.size() > maxRecipeBytes) {
        return std::nullopt;
    }
    JsonValue recipe = JsonValue::parse(text, nullptr, false);
    if (!recipe.is_object() || !Json::number(recipe, "version") || !recipe.contains("edit") ||
        !recipe["edit"].is_object()) {
        Log::warning("the saved photo's edit recipe is not one; it is not kept");
        return std::nullopt;
    }
    return text;
}

std::string notAdded(const fs::path& file, const std::string& reason) {
    std::string text = tr("“%@”没有加入照片图库。", file.filename().string());
    if (!reason.empty()) {
        text += tr("原因：%@。", reason);
    }
    return text + tr("文件保存在 %@。", file.parent_path().string());
}

// Ask access if needed, then move the file into the library folder and register it there; done
// hears the library's answer. A file the library does not take goes back beside the other saves.
void addToLibrary(const fs::path& url, SavedKind kind, const SaveSession::Origin& origin,
                  Completion done) {
    auto library = PhotoLibrary::shared();
    auto finished = [kind, done = std::move(done)](Result<Saved> saved) {
        onMain([kind, done, saved = std::move(saved)] { done(kind, saved); });
    };
    const PhotoMediaType type =
        kind == SavedKind::video ? PhotoMediaType::video : PhotoMediaType::image;
    library->requestAuthorization(PhotoAccessLevel::addOnly, [library, url, type, origin, finished](
                                                                 PhotoAuthorizationStatus status) {
        // A library that cannot be opened answers restricted: registering names why.
        if (!allowsAccess(status) && status != PhotoAuthorizationStatus::restricted) {
            finished(Error{notAdded(url, tr("没有照片图库的写入权限"))});
            return;
        }
        WorkerPool::async([library, streamed = url, type, origin, finished] {
            fs::path url = streamed;
            const SavedMetadata::Options metadata{.removeLocation = origin.removeLocation};
            // A picture the page wants in a type the web view cannot encode comes losslessly and
            // is encoded here, keeping the metadata as below.
            auto format = type == PhotoMediaType::image ? SavedEncoding::fromMime(origin.encodeAs)
                                                        : std::nullopt;
            if (format) {
                auto encoded = SavedEncoding::reencode(
                    url, {*format, origin.quality, origin.source, metadata});
                if (!encoded) {
                    finished(Error{notAdded(url, encoded.error())});
                    return;
                }
                url = *encoded;
            } else if (type == PhotoMediaType::image && !origin.source.empty()) {
                // A photo keeps what its source says of when, where and with what it was taken;
                // one that cannot take it is saved all the same.
                auto kept = SavedMetadata::carryOver(origin.source, url, metadata);
                if (!kept) {
                    Log::warning(kept.error());
                }
            }
            auto placed = SaveSession::moveInto(url, PhotoCatalog::Location::standard().folder);
            if (!placed) {
                finished(Error{notAdded(url, placed.error())});
                return;
            }
            const fs::path stored = *placed;
            auto recipe = type == PhotoMediaType::image && !origin.recipeOriginal.empty()
                              ? checkedRecipe(origin.recipe)
                              : std::nullopt;
            library->registerInPlace(
                type, stored,
                [library, url, stored, finished, recipe,
                 original = origin.recipeOriginal](Result<std::string> added) {
                    if (added && recipe) {
                        // The photo is saved whether or not its recipe can be kept with it.
                        library->setEditRecipe(*added, *recipe, original,
                                               [stored, finished](const Result<>& kept) {
                                                   if (!kept) {
                                                       Log::warning(kept.error());
                                                   }
                                                   finished(Saved{stored});
                                               });
                        return;
                    }
                    if (added) {
                        finished(Saved{stored});
                        return;
                    }
                    auto back = SaveSession::moveInto(stored, url.parent_path());
                    finished(Error{notAdded(back ? *back : stored, added.error())});
                });
        });
    });
}

} // namespace

void finishInLibrary(const SaveSession& closed, SavedKind kind, Completion done) {
    const fs::path url = closed.url();
    if (kind != SavedKind::archive) {
        addToLibrary(url, kind, closed.origin(), std::move(done));
        return;
    }
    // The archive is read on the worker pool; an archive that holds nothing to save is kept as
    // it is.
    auto shared = std::make_shared<Completion>(std::move(done));
    LivePhotoExport::saveIfPair(
        url,
        [shared, url](const Result<fs::path>& saved, const std::string&) {
            if (!saved) {
                (*shared)(SavedKind::archive,
                          Error{tr("相册可能拒绝了这条写入，试试重新导出一次。")});
                return;
            }
            // The notice names the still as the library keeps it.
            (*shared)(SavedKind::archive, Saved{saved->empty() ? url : *saved, true});
        },
        [shared, url](bool taken) {
            Haptics::impact(taken ? HapticStyle::medium : HapticStyle::light);
            if (!taken) {
                (*shared)(SavedKind::archive, Saved{url});
            }
        });
}

void finish(std::shared_ptr<SaveSession>& session, const std::weak_ptr<Presenter>& presenter,
            std::function<void(const fs::path&)> notice) {
    finish(session, finishInLibrary,
           [presenter, notice = std::move(notice)](SavedKind kind, const Result<Saved>& saved) {
               report(kind, saved, presenter, notice);
           });
}

} // namespace lumo::SaveFinish
