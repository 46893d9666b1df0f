#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumo::RemoteFiles {

// An address that could not be read, with GIO's reason.
struct Failure {
    std::string address;
    std::string reason;
};

using Fetched =
    std::function<void(std::vector<std::filesystem::path> copies, std::vector<Failure> failures)>;

// Files given as addresses that name no local path (sftp:, smb:, web addresses: whatever the
// desktop's GIO modules read): each is copied on a worker into a folder of its own below
// "lumo-downloads" in the private temporary folder, keeping its name, so that the editor opens the
// copies as it opens local files. done runs on the caller's sequence with the copies in the order
// given and the addresses that could not be read.
void fetch(std::vector<std::string> addresses, Fetched done);

} // namespace lumo::RemoteFiles
