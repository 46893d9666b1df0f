/*
 * Runs a private nginx for the WebDAV tests. start() lays out a temporary directory with document
 * root, scratch space and password file, then writes a configuration for a free port and launches
 * nginx on it, trying again with another port if it does not come up. The caller gets a DavServer
 * only once the port answers and the process is still alive.
 */
#include "DavServer.h"

#include "support/TestSupport.h"

#include <unistd.h>

#include <fstream>

namespace lumo::test {

std::optional<DavServer> DavServer::start(const std::string& user, const std::string& password) {
    namespace fs = std::filesystem;
    fs::path dir = makeTempDir("nginx");
    fs::create_directories(dir / "www");
    // nginx creates the individual temp directories itself but not their parent.
    fs::create_directories(dir / "tmp");
    // {PLAIN} marks the password as stored unhashed. The temporary stream closes at the end of the
    // statement, so the file is complete before nginx starts.
    std::ofstream(dir / "htpasswd") << user << ":{PLAIN}" << password << "\n";
    const std::string d = dir.string();
    // A port can be taken between choosing and binding it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = unusedPort();
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        // Without daemon and master process, the spawned process is the server itself, so
        // running() reports on nginx. The user line is written only for root, as nginx ignores it
        // otherwise.
        conf << "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
             << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\n"
             << "master_process off;\n"
             << "worker_processes 1;\n"
             << "pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n"
             << "  access_log off;\n"
             << "  client_body_temp_path " << d << "/tmp/body;\n"
             << "  proxy_temp_path " << d << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << d << "/tmp/scgi;\n"
             << "  client_max_body_size 64m;\n"
             << "  keepalive_requests 100000;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    root " << d << "/www;\n"
             << "    location /public/ { }\n"
             << "    location / {\n"
             << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
             << "      dav_ext_methods PROPFIND OPTIONS;\n"
             << "      create_full_put_path on;\n"
             << "      auth_basic \"lumo\";\n"
             << "      auth_basic_user_file " << d << "/htpasswd;\n"
             << "    }\n"
             << "  }\n"
             << "}\n";
        // Flushes the file before nginx reads it.
        conf.close();
        auto process = ServerProcess::spawn(
            {::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx", "-p", d, "-c",
             d + "/nginx.conf", "-e", d + "/error.log"});
        // Another port would not help if the program cannot be launched.
        if (!process) {
            return std::nullopt;
        }
        // If another program took the port, the connection would succeed although nginx had
        // exited; running() tells the two apart.
        if (waitForPort(port, 5000) && process->running()) {
            DavServer server;
            server.process_ = std::move(*process);
            server.root_ = dir / "www";
            server.port_ = port;
            return server;
        }
    }
    return std::nullopt;
}

// The path follows the port number directly, so it must start with a slash, and it is not escaped.
std::string DavServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

} // namespace lumo::test
