/*
 * Runs an HTTPS server on the loopback address for the tests of one process. The constructor makes
 * a folder, has openssl write a key and certificate into it, and only then starts the Python
 * server, which is given both paths; it throws if either program fails. After that put(), serve()
 * and remove() steer the server through files below its root, and requests() reads the log file it
 * was told to write.
 */
#include "TestServer.h"

#include "TestSupport.h"
#include "platform/Files.h"

#include <fstream>
#include <stdexcept>

namespace lumo::test {
namespace fs = std::filesystem;

TestServer& TestServer::shared() {
    // Never destroyed: the server ends when this process closes its end of the server's stdin.
    static TestServer* server = new TestServer();
    return *server;
}

TestServer::TestServer() {
    dir_ = makeTempDir("https");
    root_ = dir_ / "root";
    cert_ = dir_ / "cert.pem";
    log_ = dir_ / "requests.log";
    fs::create_directories(root_);
    auto key = dir_ / "key.pem";
    // The address is in subjectAltName because clients match an IP address there, and -nodes
    // leaves the key without a passphrase, which nobody could type.
    auto made = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                            key.string(), "-out", cert_.string()});
    if (made.exitCode != 0) {
        throw std::runtime_error("openssl req failed: " + made.err);
    }
    auto process = ServerProcess::python(
        {"--tls", cert_.string(), key.string(), "--root", root_.string(), "--log", log_.string()});
    if (!process) {
        throw std::runtime_error("the HTTPS server did not start");
    }
    process_ = std::move(*process);
}

std::string TestServer::url(const std::string& path) const {
    return process_.url("/" + path);
}

void TestServer::put(const std::string& path, std::string_view bytes) {
    if (!Files::writeAtomically(root_ / path, bytes)) {
        throw std::runtime_error("cannot write " + path);
    }
}

void TestServer::serve(const std::string& path, const JsonValue& how) {
    fs::path sidecar = root_ / (path + ".serve.json");
    if (how.is_null()) {
        // The error code is ignored, so clearing a rule that was never set is no failure.
        std::error_code ec;
        fs::remove(sidecar, ec);
        return;
    }
    if (!Files::writeAtomically(sidecar, how.dump())) {
        throw std::runtime_error("cannot write " + sidecar.string());
    }
}

void TestServer::remove(const std::string& path) {
    std::error_code ec;
    fs::remove(root_ / path, ec);
    // The rule goes with the file, or it would still apply to a later put() of the same path.
    fs::remove(root_ / (path + ".serve.json"), ec);
}

std::vector<std::string> TestServer::requests() const {
    std::vector<std::string> out;
    // Before a log exists the stream fails to open and the list is empty.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

} // namespace lumo::test
