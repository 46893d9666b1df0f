#pragma once

#include "PhotoFacts.h"
#include "PhotoTypes.h"
#include "platform/Result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace lumo {

// The photo library on disk: the person's stills and movies where they lie (the pictures folder
// and the folders they add, indexed), the originals added here as ordinary files in one folder
// (a Live Photo's still and movie side by side under one stem), and a SQLite catalog of assets,
// resources and indexed files. Synchronous and thread-safe;
// several processes may use one library at once.
//
// An add never leaves a catalog row without its file, nor a partial file under a final name:
// each file is copied to a hidden temporary name, flushed, reserved in the catalog, renamed into
// place without replacing anything, and only then is the asset committed. What an interrupted add
// leaves behind is removed when a catalog is opened.
class PhotoCatalog {
public:
    struct Location {
        std::filesystem::path folder;   // the originals
        std::filesystem::path database; // the catalog file
        // How long the catalog waits for another process's lock (opening it, a change) before
        // it fails.
        std::chrono::milliseconds lockWait{30000};
        // The person's pictures folder, indexed with everything below it; empty: none.
        std::filesystem::path pictures{};
        // "Lumo" in the pictures directory, the catalog in the application-support directory.
        static Location standard();
    };

    // Opens the catalog, creating folder and catalog when missing, and cleans up after
    // interrupted adds. The reason when it cannot be opened.
    static Result<std::unique_ptr<PhotoCatalog>> open(const Location& location);
    ~PhotoCatalog();
    PhotoCatalog(const PhotoCatalog&) = delete;
    PhotoCatalog& operator=(const PhotoCatalog&) = delete;

    const Location& location() const { return location_; }

    // One asset from its resources: a photo (with an optional full-size photo), a photo with a
    // paired video (a Live Photo, checked as a pair), or a video. The files are copied in.
    Result<std::string> addAsset(const std::vector<PhotoResourceInput>& resources);
    // An image or a video asset from one file.
    Result<std::string> addFile(PhotoMediaType type, const std::filesystem::path& file);

    // An image or a video asset from a file that already lies in the library folder, registered
    // under its own name without a copy. Answers with the asset of a file registered before.
    Result<std::string> addInPlace(PhotoMediaType type, const std::filesystem::path& file);

    // The index. Each still or movie found in the indexed folders is an asset of its own, except
    // that a still and a movie that carry one content identifier make one Live Photo, wherever
    // they lie and whatever their names; files that belong to assets added here stay theirs.
    // Hidden files and folders are left out, and links are not followed.
    struct IndexScope {
        std::filesystem::path folder;
        bool recursive = true;
    };
    struct IndexReport {
        std::size_t seen = 0;    // indexable files found in the scopes
        std::size_t read = 0;    // of those, new or changed ones, whose headers were read
        std::size_t renamed = 0; // files found again under another name or in another folder
        std::size_t removed = 0; // files that are gone
        // Files that changed while they were read: read again by the next update.
        std::size_t unsettled = 0;
        std::vector<std::filesystem::path> folders; // every folder walked
        bool changed() const { return read > 0 || renamed > 0 || removed > 0; }
    };
    // Brings the index up to date with what lies in the scopes. A file whose size and
    // modification time are those recorded is not read again; a file that moved (the same file,
    // by device and inode, size and time) keeps its asset. Scopes outside the indexed folders
    // index nothing.
    // stop, when given, is asked now and then: true ends the update early with nothing changed.
    // entering, when given, gets each level of folders on the caller's thread before they are
    // listed: a watch set up there misses nothing that changes after the listing.
    using Stop = std::function<bool()>;
    using Entering = std::function<void(const std::vector<std::filesystem::path>& folders)>;
    IndexReport index(const std::vector<IndexScope>& scopes, const Stop& stop = {},
                      const Entering& entering = {});
    // Every indexed folder with everything below it; files outside them are forgotten.
    IndexReport indexAll(const Stop& stop = {}, const Entering& entering = {});
    // The folders indexed with everything below them: the pictures folder, the library folder and
    // those the person added, without any that lies inside another.
    std::vector<std::filesystem::path> indexedFolders();
    // A further folder to index (index() it afterwards). Refused when it is not a folder.
    Result<> addFolder(const std::filesystem::path& folder);

    // Every asset with its resources, newest first (by when it was taken, else when its file was
    // last changed or the asset added).
    std::vector<PhotoAssetEntry> entries();

    // Every asset, in the order they entered the catalog.
    std::vector<PhotoAsset> assets();
    std::optional<PhotoAsset> asset(const std::string& localIdentifier);
    // An asset's resources in the order they were added.
    std::vector<PhotoAssetResource> resources(const std::string& localIdentifier);

    // The recipe of a photo saved from the editor, kept with its asset (replacing one it had)
    // until the asset goes. Refused for an unknown asset.
    Result<> setEditRecipe(const std::string& localIdentifier, const EditRecipe& recipe);
    // The asset's recipe, as it was kept (originalNow is not looked at here).
    std::optional<EditRecipe> editRecipe(const std::string& localIdentifier);

    // Removes what interrupted adds of dead processes left: temporary files, and files renamed
    // into place whose asset was never committed. Adds in progress elsewhere are left alone.
    void recover();

private:
    PhotoCatalog(Location location, sqlite3* db);

    // A file as the index records it.
    struct FileRecord {
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t mtimeNs = 0;
        PhotoFacts::Facts facts;
    };
    struct Seen;
    IndexReport update(const std::vector<IndexScope>& scopes, bool forgetOutside, const Stop& stop,
                       const Entering& entering);
    // Inside a write transaction, the mutex held.
    bool recordFile(const FileRecord& file);
    // The index's assets that hold any of these paths are dissolved; the paths of their other
    // files are added to released.
    bool dissolveIndexed(const std::vector<std::string>& paths, std::set<std::string>& released);
    // Makes assets of the indexed files among paths that belong to no asset, pairing stills and
    // movies by content identifier (with files elsewhere too).
    bool regroup(std::set<std::string> paths);

    struct Staged;
    Result<std::string> addStaged(std::vector<Staged>& staged, const std::string& stem,
                                  PhotoMediaType type, std::uint32_t subtypes);
    // The steps of an add: copies under temporary names, then the final names, then the
    // catalog rows (failing when the transaction did not commit).
    Result<> copyToTemporaries(std::vector<Staged>& staged);
    Result<> placeUnderFinalNames(std::vector<Staged>& staged, const std::string& stem);
    Result<> commitAsset(const std::string& identifier, const std::vector<Staged>& staged,
                         PhotoMediaType type, std::uint32_t subtypes);
    // Inside a write transaction: the asset row and its resource rows.
    struct ResourceRow {
        PhotoResourceType type;
        std::string originalFilename;
        std::string path;
        std::uint64_t size;
    };
    enum class Origin : int { added = 0, indexed = 1 };
    bool insertAsset(const std::string& identifier, PhotoMediaType type, std::uint32_t subtypes,
                     std::int64_t creationMs, std::int64_t durationMs, Origin origin,
                     const std::vector<ResourceRow>& rows);
    Result<> reserveNames(std::vector<Staged>& staged, const std::string& stem);
    void releaseReservation(const std::vector<Staged>& staged);

    Location location_;
    sqlite3* db_;
    std::mutex mutex_;
};

} // namespace lumo
