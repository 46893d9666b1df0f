#include "TestServer.h"

#include "TestSupport.h"
#include "platform/Files.h"

#include <glib.h>
#include <fcntl.h>
#include <unistd.h>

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
    auto made = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                            key.string(), "-out", cert_.string()});
    if (made.exitCode != 0) {
        throw std::runtime_error("openssl req failed: " + made.err);
    }
    std::string script = (sourceDir() / "tests/hotupdate/https_server.py").string();
    std::vector<std::string> argv = {"python3",      script,       root_.string(),
                                     cert_.string(), key.string(), log_.string()};
    std::vector<gchar*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    gint in = -1;
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                  nullptr, nullptr, &in, &out, nullptr, &error)) {
        std::string text = error ? error->message : "spawn failed";
        g_clear_error(&error);
        throw std::runtime_error("cannot start the HTTPS server: " + text);
    }
    // Only this process holds the server's stdin open; children it starts must not keep it alive.
    ::fcntl(in, F_SETFD, FD_CLOEXEC);
    stdinFd_ = in;
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(out);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        throw std::runtime_error("the HTTPS server did not start");
    }
}

std::string TestServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void TestServer::put(const std::string& path, std::string_view bytes) {
    if (!Files::writeAtomically(root_ / path, bytes)) {
        throw std::runtime_error("cannot write " + path);
    }
}

void TestServer::serve(const std::string& path, const JsonValue& how) {
    fs::path sidecar = root_ / (path + ".serve.json");
    if (how.is_null()) {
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
    fs::remove(root_ / (path + ".serve.json"), ec);
}

std::vector<std::string> TestServer::requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

} // namespace lumo::test
