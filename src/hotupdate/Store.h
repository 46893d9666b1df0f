#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Internals of the update store shared by the launch selection, the check and the promotion.
namespace lumo::HotUpdate::detail {

// A consistent slot as read in one pass: the page's bytes, its record's bytes and the page digest
// (which the record carries under "sha256").
struct SlotContents {
    std::string page;
    std::string record;
    std::string digest;
};
std::optional<SlotContents> loadSlot(const std::filesystem::path& dir);

// The page record for a staged page, written without whitespace.
std::string makeRecord(const std::string& version, const std::string& digest, std::uint64_t size);

// Writes a file whole (temporary file, flush, rename); a failure says what could not be written.
Result<> replaceFile(const std::filesystem::path& path, std::string_view bytes);

// What the check takes from a manifest body: the page digest ("sha256"), the version label
// ("version", "" when it is not a string) and the page's address ("url" when it is a string that
// parses as an address, else fallbackPageURL). None when the body is not a JSON object with a
// string "sha256". The address is none when its request could not succeed: a relative "url" (it
// is not resolved against the manifest's address), or an address other than HTTPS with a host.
struct Manifest {
    std::string digest;
    std::string label;
    std::optional<std::string> pageAddress;
};
std::optional<Manifest> readManifest(std::string_view body, const std::string& fallbackPageURL);

// With a trusted key, whether the publication beside a validly signed manifest may be used: its
// sequence number signed with the manifest's digest (publicationMessage), and not behind the last
// one accepted, which the update store keeps ("publication.json"; the same publication again is
// fine). Records it when newer; logs why it refuses.
bool acceptPublication(std::string_view pem, std::string_view manifest,
                       const std::optional<std::string>& publication);

// checkInBackground with a second callback, run on the caller's sequence once the check has ended
// whatever its outcome (after completion, when that is called). For tests and tools that need to
// know when a check is over.
void runCheck(std::function<void(std::string)> completion, std::function<void()> finished);

// Test hook, inert unless the environment variable LUMO_HOT_UPDATE_FAULT is set to a
// comma-separated list of names: a step's name makes the process end with _exit(86) when it gets
// there (to check that a crash at any step leaves a usable store); "no-exchange" makes the atomic
// exchange of two directories report itself unsupported (as on file systems without it);
// "write-fails" makes every store file write fail.
void crashPoint(std::string_view step);
bool faultActive(std::string_view name);

// A setting: the environment variable envName when set, else key in the [hot-update] group of
// Paths::configuration()/"hot-update.ini", else fallback.
std::string setting(const char* envName, const char* key, std::string fallback);

} // namespace lumo::HotUpdate::detail
