/*
 * Brings photos and movies from the library or from disk to the page. present asks for library
 * access and shows the photo picker, or the file chooser when access is refused; picked assets are
 * exported to files by write, gathered in a Run and closed by finishRun. Chosen and opened files
 * skip the export, and all routes meet in deliver, which prepares the items and passes them to the
 * page. The work belongs on the main thread, and callbacks hold the bridge weakly, so it may go
 * away while a request is pending.
 */
#include "LivePhotoBridge.h"

#include "ImportNaming.h"
#include "ImportPreparation.h"
#include "PageDelivery.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"

namespace lumo {
namespace fs = std::filesystem;

namespace {

bool isStill(const PhotoAssetResource& r) {
    return r.type == PhotoResourceType::photo || r.type == PhotoResourceType::fullSizePhoto;
}

// tolower is undefined for negative values, which bytes of non-ASCII names can be where char is
// signed; hence the cast to unsigned char.
std::string lowered(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The group ties the edited photo to its original: the original's item carries the same number in
// originalOf.
PickedItem::Recipe recipeFor(const EditRecipe& recipe, int group) {
    const char* original = recipe.originalNow == EditRecipe::Original::unchanged ? "unchanged"
                           : recipe.originalNow == EditRecipe::Original::changed ? "changed"
                                                                                 : "missing";
    return {recipe.edit, original, group};
}

} // namespace

// One picker run: the exports still outstanding and the items they produced. Main thread.
struct LivePhotoBridge::Run {
    // In the order in which the writes succeeded, which need not be the order picked.
    std::vector<PickedItem> items;
    // Raised in write and lowered in its callback; the run is over when this is zero and sealed is
    // set.
    int outstanding = 0;
    std::size_t total = 0; // exports started
    std::size_t done = 0;  // exports ended, written or not
    bool sealed = false;   // every export has been started
    // Makes finishRun act at most once for a run.
    bool finished = false;
};

LivePhotoBridge::LivePhotoBridge(std::shared_ptr<PhotoLibrary> library,
                                 std::shared_ptr<PhotoPicker> photoPicker,
                                 std::shared_ptr<DocumentPicker> documentPicker)
    : library_(std::move(library)), photoPicker_(std::move(photoPicker)),
      documentPicker_(std::move(documentPicker)) {}

void LivePhotoBridge::present(const std::shared_ptr<Presenter>& presenter,
                              const std::shared_ptr<ScriptTarget>& webView) {
    MainQueue::requireMainThread();
    this->presenter = presenter;
    this->webView = webView;
    // weak_from_this works only when a shared_ptr owns the bridge; otherwise the weak pointer is
    // empty and the answer is dropped.
    library_->requestAuthorization(
        PhotoAccessLevel::readWrite, [weak = weak_from_this()](PhotoAuthorizationStatus status) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // The file chooser needs no library access, so a refusal still leaves a way to bring
            // in photos.
            if (!allowsAccess(status)) {
                self->presentDocumentPicker();
                return;
            }
            self->library_->readAllAssets([weak](std::vector<PhotoAssetEntry> assets) {
                if (auto self = weak.lock()) {
                    self->presentPhotoPicker(std::move(assets));
                }
            });
        });
}

void LivePhotoBridge::presentPhotoPicker(std::vector<PhotoAssetEntry> assets) {
    MainQueue::requireMainThread();
    auto shown = presenter.lock();
    if (!shown || !photoPicker_) {
        return;
    }
    PhotoPickerConfiguration configuration;
    configuration.library = library_;
    configuration.assets = std::move(assets);
    // "Open files…" reaches anything on disk through the file chooser.
    configuration.openFiles = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->presentDocumentPicker();
        }
    };
    photoPicker_->present(*shown, configuration,
                          [weak = weak_from_this()](std::vector<PhotoPickerResult> results) {
                              if (auto bridge = weak.lock()) {
                                  bridge->pickerDidFinishPicking(std::move(results));
                              }
                          });
}

void LivePhotoBridge::presentDocumentPicker() {
    MainQueue::requireMainThread();
    auto shown = presenter.lock();
    if (!shown || !documentPicker_) {
        return;
    }
    // Only fallbackPicker keeps this object alive, since the chooser's callback holds it weakly.
    // Presenting again replaces it, and a late answer to the earlier chooser then does nothing.
    auto fallback = std::make_shared<DocumentFallback>();
    fallback->onPick = [weak = weak_from_this()](const std::vector<fs::path>& files) {
        auto self = weak.lock();
        // A chooser closed without a file delivers nothing and does not report a finished run.
        if (!self || files.empty()) {
            return;
        }
        std::vector<PickedItem> items;
        for (const auto& file : files) {
            std::string name = file.filename().string();
            items.push_back({name, ImportNaming::mime(name), file});
        }
        // Passes a copy, because onRunFinished needs the items too. Preparation goes on after this
        // returns, so onRunFinished sees the files as chosen, before any rendition or renaming.
        self->deliver(items);
        // This runs on behalf of the fallback itself; the strong reference f in the chooser's
        // callback keeps the object alive for the length of its call.
        self->fallbackPicker.reset();
        if (self->onRunFinished) {
            self->onRunFinished(items);
        }
    };
    fallbackPicker = fallback;
    documentPicker_->present(
        *shown, DocumentPickerConfiguration{},
        [weak = std::weak_ptr<DocumentFallback>(fallback)](std::vector<fs::path> files) {
            if (auto f = weak.lock()) {
                f->documentPickerDidPickDocumentsAtURLs(files);
            }
        });
}

void LivePhotoBridge::pickerDidFinishPicking(std::vector<PhotoPickerResult> results) {
    MainQueue::requireMainThread();
    // The picker has closed itself by now.
    if (results.empty()) {
        return;
    }
    // Read once, so all assets of this pick that have no usable name share one "IMG_" stem; write
    // still gives their files different paths.
    const std::int64_t seconds = ImportNaming::nowSeconds();
    std::vector<std::string> ids;
    for (const auto& result : results) {
        // Results without an identifier cannot be looked up in the library and are left out.
        if (result.assetIdentifier) {
            ids.push_back(*result.assetIdentifier);
        }
    }
    library_->readAssets(std::move(ids),
                         [weak = weak_from_this(), seconds](std::vector<PhotoAssetEntry> picked) {
                             if (auto self = weak.lock()) {
                                 self->exportPicked(picked, seconds);
                             }
                         });
}

void LivePhotoBridge::exportPicked(const std::vector<PhotoAssetEntry>& picked,
                                   std::int64_t seconds) {
    // Shared by the callbacks of all the writes started below, which keep it alive until the last
    // one has ended.
    auto run = std::make_shared<Run>();
    for (const auto& [asset, resources, recipe] : picked) {
        std::string base = ImportNaming::baseName(resources, seconds);

        // A Live Photo needs both halves. If either is missing, the asset falls through to the
        // loop below and is exported as a single file.
        if (asset.isLivePhoto()) {
            const PhotoAssetResource* still = nullptr;
            const PhotoAssetResource* clip = nullptr;
            for (const auto& r : resources) {
                if (!still && isStill(r)) {
                    still = &r;
                }
                if (!clip && r.type == PhotoResourceType::pairedVideo) {
                    clip = &r;
                }
            }
            if (still && clip) {
                // Both halves take the same base, so "IMG_1.HEIC" and its clip arrive as
                // "IMG_1.heic" and "IMG_1.mov", which marks them as a pair.
                write(run, *still,
                      base + "." + lowered(ImportNaming::ext(still->originalFilename, "HEIC")));
                write(run, *clip,
                      base + "." + lowered(ImportNaming::ext(clip->originalFilename, "MOV")));
                // Without this the loop below would export the still a second time.
                continue;
            }
        }
        // Takes the first still or video in resource order and then stops, so an edited photo with
        // several renditions gives one item.
        for (const auto& r : resources) {
            if (isStill(r) || r.type == PhotoResourceType::video) {
                std::string fallback = r.type == PhotoResourceType::video ? "MOV" : "JPG";
                PickedItem item;
                if (recipe && isStill(r)) {
                    // Counted on the bridge and not on the run, so that photos from different
                    // picks never share a group.
                    item.recipe = recipeFor(*recipe, ++recipeGroups_);
                }
                // write takes the item by value, so item.recipe is still there for the test below.
                write(run, r, base + "." + lowered(ImportNaming::ext(r.originalFilename, fallback)),
                      item);
                // A photo saved from the editor brings its original along, to be edited again.
                if (item.recipe && recipe->originalNow != EditRecipe::Original::missing) {
                    PhotoAssetResource original{asset.localIdentifier, PhotoResourceType::photo,
                                                recipe->original.filename().string(),
                                                recipe->original};
                    // Carries no recipe of its own, only the link to the edited photo's group.
                    PickedItem of;
                    of.originalOf = item.recipe->group;
                    write(run, original,
                          ImportNaming::baseName({original}, seconds) + "." +
                              lowered(ImportNaming::ext(original.originalFilename, "JPG")),
                          of);
                }
                break;
            }
        }
    }
    // Until now a write's callback could not end the run. Otherwise, if the first of two exports
    // ended before the second had started, the count would touch zero and the run would close with
    // one item.
    run->sealed = true;
    // Progress is held back until the total is final, so it never grows in front of the user. This
    // first report includes exports that have already ended.
    if (run->total > 0 && onExportProgress) {
        onExportProgress(run->done, run->total);
    }
    // Nothing was exported, or every write ended before the run was sealed; no callback is left to
    // finish it. Queued, so that finishRun does not run inside this call.
    if (run->outstanding == 0) {
        MainQueue::async([weak = weak_from_this(), run] {
            if (auto self = weak.lock()) {
                self->finishRun(run);
            }
        });
    }
}

void LivePhotoBridge::write(const std::shared_ptr<Run>& run, const PhotoAssetResource& resource,
                            const std::string& name, PickedItem item) {
    // A promised path may not exist on disk yet, so writing_ is consulted as well. Of two exports
    // named "IMG_1.jpg" in one run, the second gets "IMG_1_<milliseconds>.jpg" instead of the same
    // file.
    fs::path destination =
        ImportNaming::tempURL(ImportNaming::exportFolder(), name, ImportNaming::nowMillis(),
                              [this](const fs::path& p) { return writing_.count(p) > 0; });
    std::error_code ec;
    // A path with nothing there is not an error, and with ec a failed removal does not throw.
    fs::remove(destination, ec);
    // The path and both counts are entered before writeData is called, so the callback finds them
    // in place however soon it comes.
    writing_.insert(destination);
    ++run->outstanding;
    ++run->total;
    // The page is told the plain name, even when the file on disk had to take one with
    // milliseconds.
    item.name = name;
    item.mime = ImportNaming::mime(name);
    item.file = destination;
    // Remembers the library's own file beside the temporary copy in item.file.
    item.stored = resource.file;
    library_->writeData(resource, destination,
                        [weak = weak_from_this(), run, item = std::move(item),
                         destination](const Result<>& written) {
                            auto self = weak.lock();
                            if (self) {
                                self->writing_.erase(destination);
                            }
                            // A failed write adds no item but still counts as done below, so
                            // progress reaches the total and the run can end.
                            if (written) {
                                run->items.push_back(item);
                            }
                            ++run->done;
                            if (self && run->sealed && self->onExportProgress) {
                                self->onExportProgress(run->done, run->total);
                            }
                            // The decrement stands first so that short-circuiting never skips it,
                            // even before sealing or after the bridge has gone.
                            if (--run->outstanding == 0 && run->sealed && self) {
                                self->finishRun(run);
                            }
                        });
}

void LivePhotoBridge::finishRun(const std::shared_ptr<Run>& run) {
    if (run->finished) {
        return;
    }
    run->finished = true;
    std::vector<PickedItem> items = run->items;
    // The notice appears only when no export succeeded: with two of three written, those two are
    // delivered without a word.
    if (!items.empty()) {
        deliver(items);
    } else if (auto shown = presenter.lock()) {
        shown->presentAlert(Alert::notice(tr("没有读到可用的照片"),
                                          tr("这张照片可能只在 iCloud 上，先下载到本机再试。")));
    }
    // Called for an empty run too, with an empty list, so a listener learns that it is over.
    if (onRunFinished) {
        onRunFinished(items);
    }
}

void LivePhotoBridge::deliver(std::vector<PickedItem> items) {
    MainQueue::requireMainThread();
    // The web view is captured now, so a later present with another one does not redirect these
    // items. Delivery does not need the bridge; only the notice about refused files does.
    ImportPreparation::prepare(std::move(items), [weak = weak_from_this(), web = webView](
                                                     ImportPreparation::Prepared prepared) {
        if (!prepared.refused.empty()) {
            if (auto self = weak.lock()) {
                self->tellRefused(prepared.refused);
            }
        }
        PageDelivery::deliver(web, std::move(prepared.ready));
    });
}

void LivePhotoBridge::openFiles(const std::shared_ptr<Presenter>& presenter,
                                const std::shared_ptr<ScriptTarget>& webView,
                                const std::vector<fs::path>& files) {
    MainQueue::requireMainThread();
    this->presenter = presenter;
    this->webView = webView;
    // No export and no Run here: the files are delivered directly, and neither progress nor
    // onRunFinished is reported.
    std::vector<PickedItem> items;
    for (const auto& file : files) {
        std::string name = file.filename().string();
        // Opened where they lie: a photo saved from one names it as its original.
        items.push_back({name, ImportNaming::mime(name), file, {}, file});
    }
    deliver(std::move(items));
}

void LivePhotoBridge::tellRefused(const std::vector<std::string>& names) {
    auto shown = presenter.lock();
    if (!shown) {
        return;
    }
    std::string quoted;
    for (const auto& name : names) {
        // Joins all names into one alert: a.txt and b.txt become “a.txt”、“b.txt”.
        quoted += (quoted.empty() ? "" : "、") + std::string("“") + name + "”";
    }
    shown->presentAlert(
        Alert::notice(tr("无法打开"), tr("%@不是可以打开的照片或视频，没有加入。", quoted)));
}

} // namespace lumo
