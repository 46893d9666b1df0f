#include "PhotoLibrary.h"

#include "platform/FileCopy.h"
#include "platform/MainQueue.h"
#include "platform/Sequence.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace lumo {
namespace fs = std::filesystem;

std::shared_ptr<PhotoLibrary> PhotoLibrary::shared() {
    static std::shared_ptr<PhotoLibrary> library =
        std::make_shared<PhotoLibrary>(PhotoCatalog::Location::standard());
    return library;
}

std::shared_ptr<PhotoLibrary> PhotoLibrary::make(PhotoCatalog::Location location) {
    return std::make_shared<PhotoLibrary>(std::move(location));
}

PhotoLibrary::PhotoLibrary(PhotoCatalog::Location location) : location_(std::move(location)) {}

Result<PhotoCatalog*> PhotoLibrary::openIfNeeded() {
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
    return catalog_.get();
}

PhotoCatalog* PhotoLibrary::catalog() {
    auto opened = openIfNeeded();
    return opened ? *opened : nullptr;
}

void PhotoLibrary::setPrompt(std::shared_ptr<AuthorizationPrompt> prompt) {
    MainQueue::requireMainThread();
    prompt_ = std::move(prompt);
}

PhotoAuthorizationStatus PhotoLibrary::authorizationStatus(PhotoAccessLevel level) {
    if (!openIfNeeded()) {
        return PhotoAuthorizationStatus::restricted;
    }
    if (auto stored = catalog_->storedAuthorization(level)) {
        return *stored;
    }
    if (level == PhotoAccessLevel::addOnly) {
        auto readWrite = catalog_->storedAuthorization(PhotoAccessLevel::readWrite);
        if (readWrite && allowsAccess(*readWrite)) {
            return PhotoAuthorizationStatus::authorized;
        }
    }
    return PhotoAuthorizationStatus::notDetermined;
}

void PhotoLibrary::requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler) {
    handler = onCallersSequence(std::move(handler));
    // Opening the catalog and reading it may wait on other processes: never on the main thread.
    WorkerPool::async([self = shared_from_this(), level, handler = std::move(handler)]() mutable {
        auto status = self->authorizationStatus(level);
        if (status != PhotoAuthorizationStatus::notDetermined) {
            handler(status);
            return;
        }
        // The prompt lives on the main thread; so does the bookkeeping of who waits for it.
        MainQueue::async([self, level, handler = std::move(handler)]() mutable {
            self->ask(level, std::move(handler));
        });
    });
}

void PhotoLibrary::ask(PhotoAccessLevel level, AuthorizationHandler handler) {
    MainQueue::requireMainThread();
    auto& waiting = asking_[level];
    waiting.push_back(std::move(handler));
    if (waiting.size() > 1) {
        return; // one question at a time; its answer serves everyone who asked
    }
    WorkerPool::async([self = shared_from_this(), level] {
        // Answered meanwhile (an earlier question, or another process)?
        auto status = self->authorizationStatus(level);
        AuthorizationQuestion question;
        question.level = level;
        if (status == PhotoAuthorizationStatus::notDetermined &&
            level == PhotoAccessLevel::readWrite) {
            for (const auto& asset : self->catalog_->assets()) {
                auto res = self->catalog_->resources(asset.localIdentifier);
                if (res.empty()) {
                    continue;
                }
                question.choices.push_back(
                    {asset.localIdentifier, res.front().originalFilename, res.front().file});
            }
        }
        MainQueue::async([self, status, question = std::move(question)] {
            self->putQuestion(status, question);
        });
    });
}

void PhotoLibrary::putQuestion(PhotoAuthorizationStatus status,
                               const AuthorizationQuestion& question) {
    MainQueue::requireMainThread();
    if (status != PhotoAuthorizationStatus::notDetermined || !prompt_) {
        answerWaiting(question.level, status);
        return;
    }
    prompt_->ask(question, [self = shared_from_this(),
                            level = question.level](AuthorizationAnswer answer) {
        if (answer.status == PhotoAuthorizationStatus::notDetermined) {
            self->answerWaiting(level, answer.status);
            return;
        }
        // Whoever asks meanwhile joins the waiting and is served by this answer.
        WorkerPool::async([self, level, answer = std::move(answer)] {
            if (self->catalog_) {
                self->catalog_->storeAuthorization(level, answer.status, answer.limitedSelection);
            }
            MainQueue::async(
                [self, level, status = answer.status] { self->answerWaiting(level, status); });
        });
    });
}

void PhotoLibrary::answerWaiting(PhotoAccessLevel level, PhotoAuthorizationStatus status) {
    MainQueue::requireMainThread();
    auto handlers = std::move(asking_[level]);
    asking_.erase(level);
    for (const auto& h : handlers) {
        h(status);
    }
}

void PhotoLibrary::createAsset(PhotoMediaType type, const fs::path& file,
                               ChangeCompletion completion) {
    change(
        [type, file](PhotoCatalog& catalog, const PhotoAddOptions& options) -> Result<std::string> {
            return catalog.addFile(type, file, options);
        },
        std::move(completion));
}

void PhotoLibrary::createAsset(std::vector<PhotoResourceInput> resources,
                               ChangeCompletion completion) {
    change([resources = std::move(resources)](PhotoCatalog& catalog, const PhotoAddOptions& options)
               -> Result<std::string> { return catalog.addAsset(resources, options); },
           std::move(completion));
}

void PhotoLibrary::registerInPlace(PhotoMediaType type, const fs::path& file,
                                   ChangeCompletion completion) {
    change(
        [type, file](PhotoCatalog& catalog, const PhotoAddOptions& options) {
            return catalog.addInPlace(type, file, options);
        },
        std::move(completion));
}

void PhotoLibrary::change(
    std::function<Result<std::string>(PhotoCatalog&, const PhotoAddOptions&)> add,
    ChangeCompletion completion) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), add = std::move(add)]() -> Result<std::string> {
            auto opened = self->openIfNeeded();
            if (!opened) {
                return opened.failure();
            }
            if (!allowsAccess(self->authorizationStatus(PhotoAccessLevel::addOnly))) {
                return Error{tr("没有照片图库的写入权限"), ErrorKind::refused};
            }
            PhotoAddOptions options;
            options.addToLimitedSelection =
                self->authorizationStatus(PhotoAccessLevel::readWrite) ==
                PhotoAuthorizationStatus::limited;
            return add(**opened, options);
        },
        std::move(completion));
}

std::vector<PhotoAssetEntry> PhotoLibrary::readEntries(const std::vector<PhotoAsset>& assets) {
    std::vector<PhotoAssetEntry> entries;
    for (const auto& asset : assets) {
        entries.push_back({asset, resources(asset)});
    }
    return entries;
}

void PhotoLibrary::readAllAssets(ReadCompletion done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this()] { return self->readEntries(self->fetchAllAssets()); },
        std::move(done));
}

void PhotoLibrary::readAssets(std::vector<std::string> localIdentifiers, ReadCompletion done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), ids = std::move(localIdentifiers)] {
            return self->readEntries(self->fetchAssets(ids));
        },
        std::move(done));
}

bool PhotoLibrary::canRead(const std::string& localIdentifier, PhotoAuthorizationStatus status,
                           const std::vector<std::string>& selection) {
    if (status == PhotoAuthorizationStatus::authorized) {
        return true;
    }
    return status == PhotoAuthorizationStatus::limited &&
           std::binary_search(selection.begin(), selection.end(), localIdentifier);
}

std::vector<PhotoAsset> PhotoLibrary::fetchAssets(const std::vector<std::string>& ids) {
    std::vector<PhotoAsset> out;
    auto status = authorizationStatus(PhotoAccessLevel::readWrite);
    if (!allowsAccess(status)) {
        return out;
    }
    auto selection = catalog_->limitedSelection();
    for (const auto& id : ids) {
        if (!canRead(id, status, selection)) {
            continue;
        }
        if (auto asset = catalog_->asset(id)) {
            out.push_back(std::move(*asset));
        }
    }
    return out;
}

std::vector<PhotoAsset> PhotoLibrary::fetchAllAssets() {
    std::vector<PhotoAsset> out;
    auto status = authorizationStatus(PhotoAccessLevel::readWrite);
    if (!allowsAccess(status)) {
        return out;
    }
    auto selection = catalog_->limitedSelection();
    for (auto& asset : catalog_->assets()) {
        if (canRead(asset.localIdentifier, status, selection)) {
            out.push_back(std::move(asset));
        }
    }
    return out;
}

std::vector<PhotoAssetResource> PhotoLibrary::resources(const PhotoAsset& asset) {
    auto status = authorizationStatus(PhotoAccessLevel::readWrite);
    if (!allowsAccess(status) ||
        !canRead(asset.localIdentifier, status, catalog_->limitedSelection())) {
        return {};
    }
    return catalog_->resources(asset.localIdentifier);
}

void PhotoLibrary::writeData(const PhotoAssetResource& resource, const fs::path& destination,
                             WriteCompletion done) {
    WorkerPool::postTaskAndReply(
        [self = shared_from_this(), resource, destination] {
            Result<> written;
            auto status = self->authorizationStatus(PhotoAccessLevel::readWrite);
            std::error_code ec;
            if (!allowsAccess(status) || !self->canRead(resource.assetLocalIdentifier, status,
                                                        self->catalog_->limitedSelection())) {
                written = Error{tr("没有照片图库的读取权限")};
            } else if (fs::exists(destination, ec)) {
                written = Error{tr("目标文件已存在：") + destination.string()};
            } else if (auto copied = FileCopy::copyToNewFile(resource.file, destination); !copied) {
                written = Error{tr("无法写出资源：") + resource.originalFilename, copied.kind()};
            }
            return written;
        },
        std::move(done));
}

} // namespace lumo
