// The stand-in game server (tests/standin/game_server.py) as a child process of one test, with
// its control paths.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"

namespace quelvane {

class StandinServer {
public:
    // Starts the server on a free port; `extraArgs` follow on its command line (for example
    // {"--host", "0.0.0.0"} so that 127.0.0.2 reaches it too).
    explicit StandinServer(const std::vector<std::string>& extraArgs = {});
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/"
    std::string baseUrl() const;

    // Every request received but control requests, oldest first.
    nlohmann::json journal() const;
    // Every connection accepted but those that carried control requests.
    nlohmann::json connections() const;
    // Session id to the session's view.
    nlohmann::json sessions() const;
    // Empties the journal.
    void reset() const;
    // Creates or changes a session (and its character); gives the session's view.
    nlohmann::json setSession(const nlohmann::json& changes) const;
    // Changes the server-wide settings (maintenance, redirect style); gives them all.
    nlohmann::json setConfig(const nlohmann::json& changes) const;
    // Changes the download sources' modes and files (downloads.py); gives them with the count of
    // download requests served.
    nlohmann::json setDownloads(const nlohmann::json& changes) const;

    // The bytes of a journal text, which holds one character per byte.
    static std::string bytes(const nlohmann::json& journalText);

private:
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") const;

    ChildProcess server_;
    int port_;
};

}  // namespace quelvane
