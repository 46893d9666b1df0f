#pragma once

#include "PhotoCatalog.h"
#include "PhotoTypes.h"
#include "platform/ObserverList.h"
#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

class PhotoWatcher;

// The person's photo library as the shell uses it: access, the index of their folders, asset
// creation, reading and resource export. Every completion runs on the caller's sequence: on the
// main queue for a call made on the main thread, on a worker for a call made on one; the work
// itself (opening and reading the catalog, which may wait on other processes, copying files) runs
// on the worker pool, and the index keeps itself current on a thread of its own.
//
// On a desktop the person owns their pictures folder: nobody is asked. Reading is allowed when
// the pictures folder can be read, adding when the library folder can be written; a folder that
// refuses it (a sandbox that keeps it out, a folder of someone else) is a refusal, a catalog that
// cannot be opened leaves the library restricted until a later use opens it.
class PhotoLibrary : public std::enable_shared_from_this<PhotoLibrary> {
public:
    // The library at the standard place (PhotoCatalog::Location::standard()), opened on first
    // use.
    static std::shared_ptr<PhotoLibrary> shared();
    // A library at another place.
    static std::shared_ptr<PhotoLibrary> make(PhotoCatalog::Location location);

    explicit PhotoLibrary(PhotoCatalog::Location location);
    ~PhotoLibrary();

    // Whether this program may read (read-write) or add (add-only), found out now: it opens the
    // catalog and looks at the folders, which may wait on other processes. On a worker, not the
    // main thread. A catalog that could not be opened is tried again by the next call.
    PhotoAuthorizationStatus authorizationStatus(PhotoAccessLevel level);
    // The same, answered to handler. Any thread; returns at once.
    using AuthorizationHandler = std::function<void(PhotoAuthorizationStatus)>;
    void requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler);

    // Changes need add-only access. The completion gets the new asset's local identifier or why
    // the change was refused.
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

    // Keeps with an asset the recipe of a photo saved from the editor: edit (the page's JSON
    // text) and the original it was made from, whose digest is taken now. done gets the outcome.
    void setEditRecipe(const std::string& localIdentifier, std::string edit,
                       const std::filesystem::path& original, std::function<void(Result<>)> done);

    // Every asset with its resources, newest first; none when reading is not allowed or the
    // catalog cannot be opened.
    using ReadCompletion = std::function<void(std::vector<PhotoAssetEntry> entries)>;
    void readAllAssets(ReadCompletion done);
    // The given assets, in the order of the identifiers; unknown ones are left out. A photo saved
    // from the editor comes with its recipe, and whether its original is still as it was then
    // (its digest is taken again).
    void readAssets(std::vector<std::string> localIdentifiers, ReadCompletion done);

    // The same reads, synchronous: on a worker. fetchAllAssets lists assets in the order they
    // entered the catalog.
    std::vector<PhotoAsset> fetchAssets(const std::vector<std::string>& localIdentifiers);
    std::vector<PhotoAsset> fetchAllAssets();
    std::vector<PhotoAssetResource> resources(const PhotoAsset& asset);

    // Writes a resource's bytes to a new file at destination (which must not exist). done gets
    // the outcome, with the failure text.
    using WriteCompletion = std::function<void(Result<> written)>;
    void writeData(const PhotoAssetResource& resource, const std::filesystem::path& destination,
                   WriteCompletion done);

    // Keeps the index current from now on: a pass over every indexed folder that reads only what
    // changed since the last run, then file monitoring. Later calls do nothing. Any thread.
    void startIndexing();
    // done, once everything the index has been told of so far is in the catalog (at once when
    // indexing has not started).
    void whenIndexed(std::function<void()> done);
    // Adds a folder to index (with everything below it); done gets the outcome once its files are
    // in the catalog.
    void addFolder(const std::filesystem::path& folder, std::function<void(Result<>)> done);
    // Told on the main queue whenever the index changed the library's assets. Any thread.
    int addChangeObserver(std::function<void()> observer);
    void removeChangeObserver(int token);

    // The catalog underneath (none when it could not be opened). Opens it: on a worker.
    PhotoCatalog* catalog();

private:
    // The catalog, opened now if it is not yet, or why it cannot be.
    Result<PhotoCatalog*> openIfNeeded();
    void change(std::function<Result<std::string>(PhotoCatalog&)> add, ChangeCompletion completion);
    // On the index's thread.
    void indexStart(PhotoWatcher& watcher);
    void indexScopes(PhotoWatcher& watcher, const std::vector<PhotoCatalog::IndexScope>& scopes);
    void afterIndex(PhotoWatcher& watcher, const PhotoCatalog::IndexReport& report);

    PhotoCatalog::Location location_;
    std::mutex openMutex_;
    // Set once, under openMutex_, and never replaced.
    std::unique_ptr<PhotoCatalog> catalog_;

    ObserverList<std::function<void()>> changeObservers_;
    std::mutex watcherMutex_;
    // Declared last, so destroyed first: its thread uses the catalog until it has stopped.
    std::unique_ptr<PhotoWatcher> watcher_;
};

} // namespace lumo
