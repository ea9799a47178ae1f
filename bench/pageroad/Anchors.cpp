/*
 * Launches two proxies as child processes on loopback, both forwarding to the same upstream port.
 * Each start function looks up its program, takes a port, sets up a temporary directory and hands
 * all of it to the constructor, which returns only once that port accepts connections. A missing
 * program gives a null pointer, while one that never serves raises an exception.
 */
#include "Anchors.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/Loopback.h"
#include "support/PageRoadSupport.h"
#include "support/RawConnection.h"

namespace quelvane {

// The directory is read through `dir_`, since `dir` is already moved from; this works because
// `dir_` is declared before `process_`.
Anchor::Anchor(std::string name, int port, const std::vector<std::string>& command, std::unique_ptr<TempDir> dir)
    : name_(std::move(name)), port_(port), dir_(std::move(dir)), process_(command, dir_->path(), {}) {
    const bool serving = eventually(
        [&] {
            try {
                RawConnection probe(port_);
                return true;
            } catch (const std::system_error&) {
                // Only std::system_error means "try again"; another exception leaves the
                // constructor.
                return false;  // not listening yet
            }
        },
        std::chrono::seconds(30));
    if (!serving) throw std::runtime_error(name_ + " does not serve; it printed: " + process_.outputSoFar());
}

std::unique_ptr<Anchor> startNginx(int upstreamPort) {
    const std::optional<std::string> nginx = findProgram("nginx");
    if (!nginx) return nullptr;
    auto dir = std::make_unique<TempDir>();
    const int port = loopback::closedPort();
    // One process, as nginx's own single worker would serve; no access log; big pages pass
    // through memory, never through a temporary file.
    std::ofstream(dir->file("nginx.conf"))
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid nginx.pid;\nerror_log error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path body;\n"
        << "  proxy_temp_path proxy;\n  fastcgi_temp_path fastcgi;\n"
        << "  uwsgi_temp_path uwsgi;\n  scgi_temp_path scgi;\n"
        << "  proxy_max_temp_file_size 0;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location / { proxy_pass http://127.0.0.1:" << upstreamPort << "; }\n  }\n}\n";
    const std::string prefix = dir->path();
    // The temporary stream above closed at the end of its statement, so the configuration is fully
    // on disk before nginx starts.
    return std::make_unique<Anchor>(
        "nginx proxy_pass", port,
        std::vector<std::string>{*nginx, "-p", prefix, "-c", prefix + "nginx.conf", "-e", prefix + "error.log"},
        std::move(dir));
}

std::unique_ptr<Anchor> startMitmproxy(int upstreamPort) {
    const std::optional<std::string> mitmdump = findProgram("mitmdump");
    if (!mitmdump) return nullptr;
    auto dir = std::make_unique<TempDir>();
    const int port = loopback::closedPort();
    // `dir->path()` is still valid beside std::move(dir): make_unique takes references, and the
    // pointer moves only once every argument is built.
    return std::make_unique<Anchor>(
        "mitmproxy reverse", port,
        std::vector<std::string>{*mitmdump, "--quiet", "--mode",
                                 "reverse:http://127.0.0.1:" + std::to_string(upstreamPort) + "/", "--listen-host",
                                 "127.0.0.1", "--listen-port", std::to_string(port), "--set", "confdir=" + dir->path()},
        std::move(dir));
}

}  // namespace quelvane
