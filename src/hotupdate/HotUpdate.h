#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Hot update of the page: the update store with its "current" and "pending" slots, the page chosen
// at launch (with the reset after the application's build changed), the background check against
// the published manifest, and the promotion of a staged page. Stateless: every call looks at the
// disk again. Every operation may be called on any thread unless noted.
namespace lumo::HotUpdate {

// The update store, "LumoPage" under the application-support directory; created on demand (a
// failure to create it is ignored and the location still handed out). None when there is no
// application-support directory.
std::optional<std::filesystem::path> rootDir();

// Page digest: SHA-256 as 64 lowercase hexadecimal digits. Pages are compared by these strings
// exactly, case included.
std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view bytes);

// The slot's "index.html" when its "meta.json" records the page's digest under "sha256"; none for
// a missing, unreadable or inconsistent slot. Changes nothing, logs nothing.
std::optional<std::filesystem::path> readSlot(const std::filesystem::path& dir);

// The version label in the record beside a page file ("meta.json" in its directory; a slot
// directory may be given as well); "" when there is none or it is not a string.
std::string version(const std::filesystem::path& dir);

// The stored page to start with: the current slot, else the root page of the store, else none (the
// shell then loads its resource page). When the build recorded under "LumoBundleBuild" differs
// from the running one (or is absent), the store is emptied first and none is returned.
std::optional<std::filesystem::path> pageForLaunch();

// Fetches the manifest, and when the published page is new to this device downloads it, verifies
// it against the manifest's digest and stages it in the pending slot. completion gets the version
// label, on the caller's sequence (the main queue for the shell), exactly when the pending slot then
// holds the published page. Returns at once; the network and file work run on the worker pool.
void checkInBackground(std::function<void(std::string)> completion);

// Makes the valid pending page current and empties the pending slot; the new current "index.html",
// or none (a failure is logged). Main thread (called from the offer's action).
std::optional<std::filesystem::path> promotePending();

// Sets a stored page (the current slot's, the root page or the pending one) aside after it failed
// to run: it leaves the store, so the next start loads the resource page, and its record is kept
// under "set-aside" so that the check never stages the same page again. False when page is not a
// stored page or nothing could be recorded. Main thread.
bool setAside(const std::filesystem::path& page);
// Whether a page of this digest was set aside.
bool isSetAside(const std::string& digest);

// The store's slots and the root page's files.
std::optional<std::filesystem::path> currentDir();
std::optional<std::filesystem::path> pendingDir();

// The running build (compiled in) and the key under which the last start recorded it.
std::string runningBuild();
inline constexpr const char* bundleBuildKey = "LumoBundleBuild";

// Settings, read once on first use and constant for the process. The addresses are a base
// (scheme, host and path prefix, from the build's LUMO_HOT_UPDATE_BASE_URL, the "base-url" key of
// the [hot-update] group in Paths::configuration()/"hot-update.ini", or the environment variable
// LUMO_HOT_UPDATE_BASE_URL, the later winning) followed by "web/hot-update.json" and
// "web/index.html". Empty when no HTTPS base is configured; the check then does nothing.
std::string manifestURL();
std::string fallbackPageURL();
// Extra certificate authority file trusted for the update requests besides the system store
// ("ca-file" in the same group, or LUMO_HOT_UPDATE_CA_FILE); empty when none.
std::string caFile();

// Manifest signing. The Ed25519 public key (PEM) whose signature the manifest needs: the one the
// build names (-DLUMO_HOT_UPDATE_PUBLIC_KEY=FILE, which nothing at run time can replace), else the
// file named by "public-key-file" in the same group or LUMO_HOT_UPDATE_PUBLIC_KEY_FILE. None when
// neither is set: manifests are then used unsigned, as before. With a key the check also fetches
// signatureURL(), the detached 64-byte signature of the manifest's exact bytes, and refuses (and
// logs) a manifest without a valid one; a configured key file that cannot be read or holds no
// Ed25519 public key refuses every manifest.
struct ManifestKey {
    std::string pem;   // the key; empty when unusable
    std::string where; // "built in" or the file it came from
};
std::optional<ManifestKey> manifestKey();
// manifestURL() followed by ".sig"; empty when there is no manifest address.
std::string signatureURL();
// Downgrade protection: with a key the check also fetches publicationURL() (manifestURL() followed
// by ".publication"), a JSON object {"sequence": N, "signature": base64} whose Ed25519 signature
// covers publicationMessage(N, manifest), and uses the manifest only when N is newer than the
// last publication it accepted (or is that same publication), so that an older signed manifest
// cannot be replayed. The manifest and its ".sig" stay as they are for every other reader.
std::string publicationURL();
std::string publicationMessage(std::uint64_t sequence, std::string_view manifest);

// Upper bound for a manifest or a page; larger answers are refused without writing anything.
inline constexpr std::uint64_t maxBodyBytes = std::uint64_t(64) << 20;

} // namespace lumo::HotUpdate
