#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumo::HotUpdate {

// The page to load at start, or none (then the shell loads the bundled page).
std::optional<std::filesystem::path> pageForLaunch();
// Checks for a newer page in the background; completion runs on the main queue only when the check
// left a page waiting in the pending slot.
void checkInBackground(std::function<void(std::string)> completion);
// Moves the pending page into the current slot; the new current page, or none.
std::optional<std::filesystem::path> promotePending();
// The slot's page when the slot is consistent, else none.
std::optional<std::filesystem::path> readSlot(const std::filesystem::path& dir);
// The version label of a slot's page ("" when it has none).
std::string version(const std::filesystem::path& dir);
// The update store, or none.
std::optional<std::filesystem::path> rootDir();

} // namespace lumo::HotUpdate
