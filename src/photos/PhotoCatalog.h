#pragma once

#include "PhotoTypes.h"
#include "platform/Result.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace lumo {

struct PhotoAddOptions {
    // The new asset joins the person's limited selection (an application always sees what it
    // added itself).
    bool addToLimitedSelection = false;
};

// The photo library on disk: the originals as ordinary files in one folder (a Live Photo's still
// and movie side by side under one stem) and a SQLite catalog of assets, resources and the
// person's authorisation answers. Synchronous and thread-safe; several processes may use one
// library at once.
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
    Result<std::string> addAsset(const std::vector<PhotoResourceInput>& resources,
                                 const PhotoAddOptions& options = {});
    // An image or a video asset from one file.
    Result<std::string> addFile(PhotoMediaType type, const std::filesystem::path& file,
                                const PhotoAddOptions& options = {});

    // An image or a video asset from a file that already lies in the library folder, registered
    // under its own name without a copy. Answers with the asset of a file registered before.
    Result<std::string> addInPlace(PhotoMediaType type, const std::filesystem::path& file,
                                   const PhotoAddOptions& options = {});

    // Every asset, oldest first.
    std::vector<PhotoAsset> assets();
    std::optional<PhotoAsset> asset(const std::string& localIdentifier);
    // An asset's resources in the order they were added.
    std::vector<PhotoAssetResource> resources(const std::string& localIdentifier);

    // The person's remembered answer for an access level, none when never asked.
    std::optional<PhotoAuthorizationStatus> storedAuthorization(PhotoAccessLevel level);
    // Remembers an answer; for limited access the selection replaces the earlier one.
    bool storeAuthorization(PhotoAccessLevel level, PhotoAuthorizationStatus status,
                            const std::vector<std::string>& limitedSelection = {});
    // Forgets the answer for a level (the next request asks again).
    bool forgetAuthorization(PhotoAccessLevel level);
    std::vector<std::string> limitedSelection();

    // Removes what interrupted adds of dead processes left: temporary files, and files renamed
    // into place whose asset was never committed. Adds in progress elsewhere are left alone.
    void recover();

private:
    PhotoCatalog(Location location, sqlite3* db);

    struct Staged;
    Result<std::string> addStaged(std::vector<Staged>& staged, const std::string& stem,
                                  PhotoMediaType type, std::uint32_t subtypes,
                                  const PhotoAddOptions& options);
    // The steps of an add: copies under temporary names, then the final names, then the
    // catalog rows (failing when the transaction did not commit).
    Result<> copyToTemporaries(std::vector<Staged>& staged);
    Result<> placeUnderFinalNames(std::vector<Staged>& staged, const std::string& stem);
    Result<> commitAsset(const std::string& identifier, const std::vector<Staged>& staged,
                         PhotoMediaType type, std::uint32_t subtypes,
                         const PhotoAddOptions& options);
    // Inside a write transaction: the asset row and its resource rows.
    struct ResourceRow {
        PhotoResourceType type;
        std::string originalFilename;
        std::string fileName;
        std::uint64_t size;
    };
    bool insertAsset(const std::string& identifier, PhotoMediaType type, std::uint32_t subtypes,
                     const std::vector<ResourceRow>& rows, const PhotoAddOptions& options);
    Result<> reserveNames(std::vector<Staged>& staged, const std::string& stem);
    void releaseReservation(const std::vector<Staged>& staged);

    Location location_;
    sqlite3* db_;
    std::mutex mutex_;
};

} // namespace lumo
