/*
 * Answers photo library requests by opening one catalog lazily and running the work off the
 * calling thread. Calls that take a completion post a job to the worker pool, which opens the
 * catalog if needed, does the work and replies through the completion. The synchronous reads do
 * the same work directly and are what some of those jobs call. Indexing runs separately, on the
 * thread of a watcher created by startIndexing: a first full pass, then passes over the scopes the
 * watcher reports, each ending in afterIndex. Both sides share the catalog, which is created under
 * openMutex_ and then kept for the library's lifetime.
 */
#include "PhotoLibrary.h"

#include "PhotoWatcher.h"
#include "platform/FileCopy.h"
#include "platform/MainQueue.h"
#include "platform/Sequence.h"
#include "platform/Sha256.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"

#include <dirent.h>

#include <cerrno>
#include <system_error>

namespace lumo {
namespace fs = std::filesystem;

namespace {

// False when the folder is there and refuses to be listed; a folder that does not exist yet hides
// nothing.
bool listable(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d) {
        ::closedir(d);
        return true;
    }
    // errno still holds opendir's reason here. ENOENT counts as listable, so a pictures folder not
    // created yet gives true, while one that fails with EACCES gives false.
    return errno == ENOENT;
}

// Whether a recipe's original is still what the photo was made from.
EditRecipe::Original originalNow(const EditRecipe& recipe) {
    // Both checks report trouble through return values, so an original that was deleted, is no
    // regular file or cannot be hashed comes out as missing. With a stored digest of "ab12", a
    // file now hashing to "cd34" is changed.
    std::error_code ec;
    if (!fs::is_regular_file(recipe.original, ec)) {
        return EditRecipe::Original::missing;
    }
    auto digest = Sha256::hexOfFile(recipe.original);
    if (!digest) {
        return EditRecipe::Original::missing;
    }
    return *digest == recipe.originalDigest ? EditRecipe::Original::unchanged
                                            : EditRecipe::Original::changed;
}

// A catalog that will not open is retried this often by the index.
constexpr std::chrono::seconds indexRetry{10};

// The returned predicate lets a running index pass ask whether the watcher is shutting down. It
// holds the watcher by reference, so it must not be kept beyond the watcher's life.
PhotoCatalog::Stop stopping(PhotoWatcher& watcher) {
    return [&watcher] { return watcher.stopping(); };
}

// Each folder is watched before the index lists it: what changes after the listing is told.
PhotoCatalog::Entering watching(PhotoWatcher& watcher) {
    return [&watcher](const std::vector<fs::path>& folders) { watcher.watch(folders); };
}

} // namespace

std::shared_ptr<PhotoLibrary> PhotoLibrary::shared() {
    static std::shared_ptr<PhotoLibrary> library =
        std::make_shared<PhotoLibrary>(PhotoCatalog::Location::standard());
    return library;
}

// Ownership by a shared_ptr is required: the posting methods call shared_from_this, which throws
// std::bad_weak_ptr on an object that no shared_ptr owns.
std::shared_ptr<PhotoLibrary> PhotoLibrary::make(PhotoCatalog::Location location) {
    return std::make_shared<PhotoLibrary>(std::move(location));
}

PhotoLibrary::PhotoLibrary(PhotoCatalog::Location location) : location_(std::move(location)) {}

// The watcher goes first: its thread uses the catalog until it has stopped.
PhotoLibrary::~PhotoLibrary() = default;

Result<PhotoCatalog*> PhotoLibrary::openIfNeeded() {
    // Held through the open itself, so callers arriving together wait and then find the one
    // catalog instead of each opening their own.
    std::lock_guard lock(openMutex_);
    if (!catalog_) {
        // Tried again at every use until it opens: a lock that another process held at the first
        // use, or a folder that was full, must not leave the library closed for the whole run.
        auto opened = PhotoCatalog::open(location_);
        if (!opened) {
            return opened.failure();
        }
        catalog_ = std::move(opened).value();
    }
    // The pointer stays usable after the lock is released because catalog_ is not replaced while
    // the library lives.
    return catalog_.get();
}

PhotoCatalog* PhotoLibrary::catalog() {
    auto opened = openIfNeeded();
    return opened ? *opened : nullptr;
}

PhotoAuthorizationStatus PhotoLibrary::authorizationStatus(PhotoAccessLevel level) {
    auto opened = openIfNeeded();
    if (!opened) {
        // A refusal by the file system becomes denied; other failures to open become restricted,
        // which a later call may clear since the open is tried again.
        return opened.kind() == ErrorKind::refused ? PhotoAuthorizationStatus::denied
                                                   : PhotoAuthorizationStatus::restricted;
    }
    // Add-only access needs no more than an open catalog. For read-write the pictures folder must
    // also be listable, unless the location names none.
    if (level == PhotoAccessLevel::readWrite && !location_.pictures.empty() &&
        !listable(location_.pictures)) {
        return PhotoAuthorizationStatus::denied;
    }
    return PhotoAuthorizationStatus::authorized;
}

void PhotoLibrary::requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), level] { return self->authorizationStatus(level); },
        std::move(handler));
}

void PhotoLibrary::createAsset(PhotoMediaType type, const fs::path& file,
                               ChangeCompletion completion) {
    change([type, file](PhotoCatalog& catalog) { return catalog.addFile(type, file); },
           std::move(completion));
}

void PhotoLibrary::createAsset(std::vector<PhotoResourceInput> resources,
                               ChangeCompletion completion) {
    change([resources = std::move(resources)](
               PhotoCatalog& catalog) { return catalog.addAsset(resources); },
           std::move(completion));
}

void PhotoLibrary::registerInPlace(PhotoMediaType type, const fs::path& file,
                                   ChangeCompletion completion) {
    change([type, file](PhotoCatalog& catalog) { return catalog.addInPlace(type, file); },
           std::move(completion));
}

void PhotoLibrary::change(std::function<Result<std::string>(PhotoCatalog&)> add,
                          ChangeCompletion completion) {
    // The job captures a shared_ptr to the library, so the catalog reference given to add stays
    // valid even if the caller drops its own pointer meanwhile. When the catalog does not open,
    // add is not run and the completion gets the open failure.
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), add = std::move(add)]() -> Result<std::string> {
            auto opened = self->openIfNeeded();
            if (!opened) {
                return opened.failure();
            }
            return add(**opened);
        },
        std::move(completion));
}

void PhotoLibrary::setEditRecipe(const std::string& localIdentifier, std::string edit,
                                 const fs::path& original, std::function<void(Result<>)> done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), localIdentifier, edit = std::move(edit),
         original]() -> Result<> {
            auto opened = self->openIfNeeded();
            if (!opened) {
                return opened.failure();
            }
            // Hashed before anything is stored: an original that cannot be read ends the call with
            // notFound and leaves the catalog untouched. This digest is what readAssets later
            // compares against.
            auto digest = Sha256::hexOfFile(original);
            if (!digest) {
                return Error{tr("无法读取原图：") + original.string(), ErrorKind::notFound};
            }
            return (*opened)->setEditRecipe(localIdentifier, {edit, original, *digest});
        },
        std::move(done));
}

void PhotoLibrary::readAllAssets(ReadCompletion done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this()] {
            if (self->authorizationStatus(PhotoAccessLevel::readWrite) !=
                PhotoAuthorizationStatus::authorized) {
                return std::vector<PhotoAssetEntry>();
            }
            // Using catalog_ without openMutex_ is sound here: an authorized answer means
            // openIfNeeded succeeded on this thread, and passing through the mutex made the
            // pointer visible.
            return self->catalog_->entries();
        },
        std::move(done));
}

void PhotoLibrary::readAssets(std::vector<std::string> localIdentifiers, ReadCompletion done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), ids = std::move(localIdentifiers)] {
            std::vector<PhotoAssetEntry> entries;
            // fetchAssets returns nothing unless access is authorized, so inside this loop the
            // catalog is known to be open.
            for (auto& asset : self->fetchAssets(ids)) {
                auto resources = self->resources(asset);
                auto recipe = self->catalog_->editRecipe(asset.localIdentifier);
                if (recipe) {
                    recipe->originalNow = originalNow(*recipe);
                }
                // The asset is moved last, since the resource and recipe lookups above still need
                // its identifier.
                entries.push_back({std::move(asset), std::move(resources), std::move(recipe)});
            }
            return entries;
        },
        std::move(done));
}

std::vector<PhotoAsset> PhotoLibrary::fetchAssets(const std::vector<std::string>& ids) {
    std::vector<PhotoAsset> out;
    if (authorizationStatus(PhotoAccessLevel::readWrite) != PhotoAuthorizationStatus::authorized) {
        return out;
    }
    // Results follow the order of ids and repeats are looked up again: for A, X, A with X unknown,
    // the result holds A twice and nothing for X.
    for (const auto& id : ids) {
        if (auto asset = catalog_->asset(id)) {
            out.push_back(std::move(*asset));
        }
    }
    return out;
}

std::vector<PhotoAsset> PhotoLibrary::fetchAllAssets() {
    if (authorizationStatus(PhotoAccessLevel::readWrite) != PhotoAuthorizationStatus::authorized) {
        return {};
    }
    return catalog_->assets();
}

std::vector<PhotoAssetResource> PhotoLibrary::resources(const PhotoAsset& asset) {
    if (authorizationStatus(PhotoAccessLevel::readWrite) != PhotoAuthorizationStatus::authorized) {
        return {};
    }
    return catalog_->resources(asset.localIdentifier);
}

void PhotoLibrary::writeData(const PhotoAssetResource& resource, const fs::path& destination,
                             WriteCompletion done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), resource, destination] {
            Result<> written;
            std::error_code ec;
            if (self->authorizationStatus(PhotoAccessLevel::readWrite) !=
                PhotoAuthorizationStatus::authorized) {
                written = Error{tr("没有照片图库的读取权限"), ErrorKind::refused};
            } else if (fs::exists(destination, ec)) {
                written = Error{tr("目标文件已存在：") + destination.string(), ErrorKind::invalid};
            } else if (auto copied = FileCopy::copyToNewFile(resource.file, destination); !copied) {
                written = Error{tr("无法写出资源：") + resource.originalFilename, copied.kind()};
            }
            return written;
        },
        std::move(done));
}

void PhotoLibrary::startIndexing() {
    // Makes the check and the creation one step, so two threads starting at once still end up with
    // a single watcher.
    std::lock_guard lock(watcherMutex_);
    if (watcher_) {
        return;
    }
    // The jobs hold the watcher by reference: it is destroyed (its thread stopped) before the
    // library.
    watcher_ = std::make_unique<PhotoWatcher>(nullptr);
    PhotoWatcher& watcher = *watcher_;
    // Installed before the first pass is posted, because that pass is what starts watching folders
    // and changes may be told from then on.
    watcher.onChange([this, &watcher](std::vector<PhotoCatalog::IndexScope> scopes) {
        indexScopes(watcher, scopes);
    });
    watcher.post([this, &watcher] { indexStart(watcher); });
}

void PhotoLibrary::indexStart(PhotoWatcher& watcher) {
    auto opened = openIfNeeded();
    if (!opened) {
        // Posted again with a delay rather than looping here, which leaves the watcher's thread
        // free for other jobs between tries.
        watcher.postAfter(indexRetry, [this, &watcher] { indexStart(watcher); });
        return;
    }
    afterIndex(watcher, (*opened)->indexAll(stopping(watcher), watching(watcher)));
}

void PhotoLibrary::indexScopes(PhotoWatcher& watcher,
                               const std::vector<PhotoCatalog::IndexScope>& scopes) {
    auto opened = openIfNeeded();
    if (!opened) {
        return; // the start's pass, retried until the catalog opens, covers it
    }
    afterIndex(watcher, (*opened)->index(scopes, stopping(watcher), watching(watcher)));
}

void PhotoLibrary::afterIndex(PhotoWatcher& watcher, const PhotoCatalog::IndexReport& report) {
    // The recheck covers every folder in the report, not just the unsettled files: with folders A
    // and B and one unsettled file, both are queued. Since indexScopes ends here again, this
    // repeats each second or so until nothing is unsettled. The list is captured by value because
    // the report is gone by then.
    if (report.unsettled > 0) {
        // Files that changed while they were read: looked at again once they have settled.
        std::vector<PhotoCatalog::IndexScope> again;
        for (const auto& folder : report.folders) {
            again.push_back({folder, false});
        }
        watcher.postAfter(std::chrono::seconds(1),
                          [this, &watcher, again] { indexScopes(watcher, again); });
    }
    if (report.changed()) {
        // Observers are called on the main queue, not the index's thread. The weak pointer keeps a
        // queued notification from prolonging the library's life; if the library is gone, it does
        // nothing.
        MainQueue::async([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->changeObservers_.notify();
            }
        });
    }
}

void PhotoLibrary::whenIndexed(std::function<void()> done) {
    // Wrapped on the calling thread, before the job is posted; inside the job the current sequence
    // would be the watcher's, not the caller's.
    done = onCallersSequence(std::move(done));
    std::lock_guard lock(watcherMutex_);
    if (!watcher_) {
        done();
        return;
    }
    watcher_->post(std::move(done));
}

void PhotoLibrary::addFolder(const fs::path& folder, std::function<void(Result<>)> done) {
    done = onCallersSequence(std::move(done));
    // Must come before the lock below: startIndexing takes watcherMutex_ itself, and std::mutex
    // cannot be locked twice by one thread. Afterwards watcher_ is set, so it can be dereferenced.
    startIndexing();
    std::lock_guard lock(watcherMutex_);
    PhotoWatcher& watcher = *watcher_;
    watcher.post([this, &watcher, folder, done = std::move(done)] {
        auto opened = openIfNeeded();
        if (!opened) {
            done(opened.failure());
            return;
        }
        auto added = (*opened)->addFolder(folder);
        // The pass runs before done is called, so the new folder's files have been gone through by
        // then. done gets the outcome of adding the folder; the pass's own report goes to
        // afterIndex.
        if (added) {
            afterIndex(watcher, (*opened)->indexAll(stopping(watcher), watching(watcher)));
        }
        done(std::move(added));
    });
}

// Notifications come from afterIndex alone, so an observer hears nothing until startIndexing or
// addFolder has set the index going. The returned token is what removeChangeObserver takes.
int PhotoLibrary::addChangeObserver(std::function<void()> observer) {
    return changeObservers_.add(std::move(observer));
}

void PhotoLibrary::removeChangeObserver(int token) {
    changeObservers_.remove(token);
}

} // namespace lumo
