// TEMPORARY placeholder so that the shell links before the update store lands: no stored page, no
// check. The hot-update work replaces this file.
#include "HotUpdate.h"

namespace lumo::HotUpdate {

std::optional<std::filesystem::path> pageForLaunch() {
    return std::nullopt;
}
void checkInBackground(std::function<void(std::string)>) {}
std::optional<std::filesystem::path> promotePending() {
    return std::nullopt;
}
std::optional<std::filesystem::path> readSlot(const std::filesystem::path&) {
    return std::nullopt;
}
std::string version(const std::filesystem::path&) {
    return "";
}
std::optional<std::filesystem::path> rootDir() {
    return std::nullopt;
}

} // namespace lumo::HotUpdate
