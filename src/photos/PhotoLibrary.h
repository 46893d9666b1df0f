#pragma once

#include "AuthorizationPrompt.h"
#include "PhotoCatalog.h"
#include "PhotoTypes.h"
#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

// The person's photo library as the shell uses it: authorisation per access level, asset
// creation, fetching and resource export. Authorisation answers, change completions and
// resource writes are delivered on worker threads, never on the main thread; callers hop to the
// main queue themselves.
class PhotoLibrary : public std::enable_shared_from_this<PhotoLibrary> {
public:
    // The library at the standard place (PhotoCatalog::Location::standard()), opened on first
    // use.
    static std::shared_ptr<PhotoLibrary> shared();
    // A library at another place.
    static std::shared_ptr<PhotoLibrary> make(PhotoCatalog::Location location);

    // Who answers the first request for each access level. Without a prompt a request that would
    // have to ask answers notDetermined and remembers nothing. Main thread.
    void setPrompt(std::shared_ptr<AuthorizationPrompt> prompt);

    // The remembered answer; add-only is granted too once read-write is. A library that cannot be
    // opened is restricted. This and the other calls that return what they read open and read
    // the catalog, which may wait on other processes: call them on a worker, not the main thread.
    PhotoAuthorizationStatus authorizationStatus(PhotoAccessLevel level);

    // Asks the person the first time, remembers the answer, and calls handler once with the
    // status on a worker thread. Any thread; returns at once (the catalog is read on a worker).
    using AuthorizationHandler = std::function<void(PhotoAuthorizationStatus)>;
    void requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler);

    // Changes need add-only or read-write access. The completion gets the new asset's local
    // identifier or why the change was refused (possibly an empty text), on a worker thread.
    using ChangeCompletion = std::function<void(Result<std::string> localIdentifier)>;
    // An image or a video asset from one file.
    void createAsset(PhotoMediaType type, const std::filesystem::path& file,
                     ChangeCompletion completion);
    // One asset from resources (a photo and a paired video make a Live Photo).
    void createAsset(std::vector<PhotoResourceInput> resources, ChangeCompletion completion);

    // Reading needs read-write access; with limited access only the person's selection (and what
    // this application added) is seen. Unknown identifiers are left out; order follows ids.
    std::vector<PhotoAsset> fetchAssets(const std::vector<std::string>& localIdentifiers);
    // Every asset that can be read, oldest first.
    std::vector<PhotoAsset> fetchAllAssets();
    std::vector<PhotoAssetResource> resources(const PhotoAsset& asset);

    // Writes a resource's bytes to a new file at destination (which must not exist). done gets
    // the outcome, with the failure text, on a worker thread.
    using WriteCompletion = std::function<void(Result<> written)>;
    void writeData(const PhotoAssetResource& resource, const std::filesystem::path& destination,
                   WriteCompletion done);

    // The catalog underneath (none when it could not be opened).
    PhotoCatalog* catalog();

    explicit PhotoLibrary(PhotoCatalog::Location location);

private:
    bool canRead(const std::string& localIdentifier, PhotoAuthorizationStatus status,
                 const std::vector<std::string>& selection);
    bool openIfNeeded();
    void ask(PhotoAccessLevel level, AuthorizationHandler handler);
    void putQuestion(PhotoAuthorizationStatus status, const AuthorizationQuestion& question);
    void answerWaiting(PhotoAccessLevel level, PhotoAuthorizationStatus status);
    void change(std::vector<PhotoResourceInput> resources, ChangeCompletion completion);

    PhotoCatalog::Location location_;
    std::mutex openMutex_;
    bool opened_ = false;
    std::unique_ptr<PhotoCatalog> catalog_;
    Error openError_;

    // Main thread only.
    std::shared_ptr<AuthorizationPrompt> prompt_;
    std::map<PhotoAccessLevel, std::vector<AuthorizationHandler>> asking_;
};

} // namespace lumo
