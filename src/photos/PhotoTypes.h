#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

// Access levels, numbered as the page-facing code expects them (add-only 1, read-write 2).
enum class PhotoAccessLevel : int { addOnly = 1, readWrite = 2 };

// Authorisation statuses 0 to 4.
enum class PhotoAuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
    limited = 4,
};

// True for the statuses that allow the access they were asked for (authorised, limited).
inline bool allowsAccess(PhotoAuthorizationStatus status) {
    return status == PhotoAuthorizationStatus::authorized ||
           status == PhotoAuthorizationStatus::limited;
}

enum class PhotoMediaType : int { unknown = 0, image = 1, video = 2 };

// Media subtype bits of an asset.
inline constexpr std::uint32_t photoMediaSubtypeLivePhoto = 8;

// Resource types.
enum class PhotoResourceType : int {
    photo = 1,
    video = 2,
    fullSizePhoto = 5,
    pairedVideo = 9,
};

struct PhotoAsset {
    std::string localIdentifier;
    PhotoMediaType mediaType = PhotoMediaType::unknown;
    std::uint32_t mediaSubtypes = 0;
    // When it was taken (else when its file last changed, or it was added), milliseconds since
    // 1 January 1970 UTC.
    std::int64_t creationTime = 0;
    // A video's or a Live Photo's movie length.
    std::int64_t durationMs = 0;

    bool isLivePhoto() const { return (mediaSubtypes & photoMediaSubtypeLivePhoto) != 0; }
};

struct PhotoAssetResource {
    std::string assetLocalIdentifier;
    PhotoResourceType type = PhotoResourceType::photo;
    // The name the resource was given when it was added.
    std::string originalFilename;
    // Where the library keeps its bytes (a file in the library folder).
    std::filesystem::path file;
    std::uint64_t size = 0;
};

// How a photo saved from the editor was made, kept with its asset so that it can be edited
// again: the edit (the page's own JSON text, which carries its version) and the original it was
// made from, by path and by the SHA-256 digest its bytes had when the photo was saved.
struct EditRecipe {
    std::string edit;
    std::filesystem::path original;
    std::string originalDigest;
    // What lies at the original's path now, found out when the recipe is read with its asset.
    enum class Original { unchanged, changed, missing };
    Original originalNow = Original::unchanged;
};

// An asset with its resources, as one read of the library gives them; readAssets adds a photo's
// recipe when it has one.
struct PhotoAssetEntry {
    PhotoAsset asset;
    std::vector<PhotoAssetResource> resources;
    std::optional<EditRecipe> recipe = std::nullopt;
};

// One resource of an asset to be created: a file that is copied into the library (the source
// stays where it is) and the original file name it is known by.
struct PhotoResourceInput {
    PhotoResourceType type = PhotoResourceType::photo;
    std::filesystem::path file;
    // Empty: the source file's own name.
    std::string originalFilename;
};

} // namespace lumo
