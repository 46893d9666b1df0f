#pragma once

#include "ServerProcess.h"
#include "platform/Json.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::test {

// The loopback server over HTTPS, serving files below a root of its own, with a self-signed
// certificate made for this test process by openssl. One per process, started on first use; it
// ends with the process.
class TestServer {
public:
    static TestServer& shared();

    int port() const { return process_.port(); }
    // "https://127.0.0.1:<port>/" followed by path.
    std::string url(const std::string& path) const;
    // The certificate, which is its own certificate authority.
    const std::filesystem::path& caFile() const { return cert_; }
    // The folder the server answers from.
    const std::filesystem::path& root() const { return root_; }

    // Files the server answers with, below its root.
    void put(const std::string& path, std::string_view bytes);
    // How path is answered (status, delay, repeat, pad; see tests/support/loopback_server.py);
    // empty removes the rule.
    void serve(const std::string& path, const JsonValue& how);
    void remove(const std::string& path);

    // The request paths the server has read so far, in order.
    std::vector<std::string> requests() const;

private:
    TestServer();
    std::filesystem::path dir_;
    std::filesystem::path root_;
    std::filesystem::path cert_;
    std::filesystem::path log_;
    ServerProcess process_;
};

} // namespace lumo::test
