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
// creation, fetching and resource export. Every completion runs on the caller's sequence: on the
// main queue for a call made on the main thread, on a worker for a call made on one; the work
// itself (opening and reading the catalog, which may wait on other processes, copying files) runs
// on the worker pool.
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
    // A catalog that could not be opened is tried again by the next call that needs it.
    PhotoAuthorizationStatus authorizationStatus(PhotoAccessLevel level);

    // Asks the person the first time, remembers the answer, and calls handler once with the
    // status. Any thread; returns at once.
    using AuthorizationHandler = std::function<void(PhotoAuthorizationStatus)>;
    void requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler);

    // Changes need add-only or read-write access. The completion gets the new asset's local
    // identifier or why the change was refused.
    using ChangeCompletion = std::function<void(Result<std::string> localIdentifier)>;
    // An image or a video asset from one file, copied into the library folder.
    void createAsset(PhotoMediaType type, const std::filesystem::path& file,
                     ChangeCompletion completion);
    // One asset from resources (a photo and a paired video make a Live Photo).
    void createAsset(std::vector<PhotoResourceInput> resources, ChangeCompletion completion);
    // An image or a video asset from a file already written into the library folder, registered
    // where it lies (no copy is made). A file registered before answers with its asset.
    void registerInPlace(PhotoMediaType type, const std::filesystem::path& file,
                         ChangeCompletion completion);

    // The readable assets with their resources (reading needs read-write access, see
    // fetchAllAssets); none when access is missing or the catalog cannot be opened.
    using ReadCompletion = std::function<void(std::vector<PhotoAssetEntry> entries)>;
    void readAllAssets(ReadCompletion done);
    // The readable ones of the given assets, in the order of the identifiers.
    void readAssets(std::vector<std::string> localIdentifiers, ReadCompletion done);

    // Reading needs read-write access; with limited access only the person's selection (and what
    // this application added) is seen. Unknown identifiers are left out; order follows ids.
    // Synchronous: on a worker.
    std::vector<PhotoAsset> fetchAssets(const std::vector<std::string>& localIdentifiers);
    // Every asset that can be read, oldest first.
    std::vector<PhotoAsset> fetchAllAssets();
    std::vector<PhotoAssetResource> resources(const PhotoAsset& asset);

    // Writes a resource's bytes to a new file at destination (which must not exist). done gets
    // the outcome, with the failure text.
    using WriteCompletion = std::function<void(Result<> written)>;
    void writeData(const PhotoAssetResource& resource, const std::filesystem::path& destination,
                   WriteCompletion done);

    // The catalog underneath (none when it could not be opened). Opens it: on a worker.
    PhotoCatalog* catalog();

    explicit PhotoLibrary(PhotoCatalog::Location location);

private:
    bool canRead(const std::string& localIdentifier, PhotoAuthorizationStatus status,
                 const std::vector<std::string>& selection);
    // The catalog, opened now if it is not yet, or why it cannot be.
    Result<PhotoCatalog*> openIfNeeded();
    void ask(PhotoAccessLevel level, AuthorizationHandler handler);
    void putQuestion(PhotoAuthorizationStatus status, const AuthorizationQuestion& question);
    void answerWaiting(PhotoAccessLevel level, PhotoAuthorizationStatus status);
    void change(std::function<Result<std::string>(PhotoCatalog&, const PhotoAddOptions&)> add,
                ChangeCompletion completion);
    std::vector<PhotoAssetEntry> readEntries(const std::vector<PhotoAsset>& assets);

    PhotoCatalog::Location location_;
    std::mutex openMutex_;
    // Set once, under openMutex_, and never replaced.
    std::unique_ptr<PhotoCatalog> catalog_;

    // Main thread only.
    std::shared_ptr<AuthorizationPrompt> prompt_;
    std::map<PhotoAccessLevel, std::vector<AuthorizationHandler>> asking_;
};

} // namespace lumo
