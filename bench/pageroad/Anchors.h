// The proxies quelvane is measured against, each a child process between the benchmark and the
// stand-in game server: nginx's proxy_pass and mitmproxy's reverse mode. Neither is ever a
// dependency of the proxy; each is measured only when installed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quelvane {

class Anchor {
public:
    // Starts `command` (its configuration in `dir`) and waits until it serves on `port`.
    Anchor(std::string name, int port, const std::vector<std::string>& command, std::unique_ptr<TempDir> dir);

    const std::string& name() const { return name_; }
    int port() const { return port_; }

private:
    std::string name_;
    int port_;
    std::unique_ptr<TempDir> dir_;  // outlives the process that reads it
    ChildProcess process_;
};

// Each in front of the stand-in at `upstreamPort`; nothing when the program is not installed.
std::unique_ptr<Anchor> startNginx(int upstreamPort);
std::unique_ptr<Anchor> startMitmproxy(int upstreamPort);

}  // namespace quelvane
