#pragma once

#include "ServerProcess.h"

#include <filesystem>
#include <optional>
#include <string>

namespace lumo::test {

// Debian's nginx with its WebDAV modules (PUT, DELETE, PROPFIND, ...) behind Basic authentication,
// on a loopback port, with its own prefix, configuration and document root below the test home.
class DavServer {
public:
    static std::optional<DavServer> start(const std::string& user, const std::string& password);

    std::string url(const std::string& path) const;
    const std::filesystem::path& root() const { return root_; }

private:
    ServerProcess process_;
    std::filesystem::path root_;
    int port_ = 0;
};

} // namespace lumo::test
