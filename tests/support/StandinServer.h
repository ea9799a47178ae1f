// The stand-in game server (tests/standin/game_server.py) as a child process of one test, with
// its control paths, and a raw loopback connection for tests that check exact bytes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/UniqueFd.h"

namespace quelvane {

// A blocking TCP connection to a loopback address.
class RawConnection {
public:
    explicit RawConnection(int port, const std::string& host = "127.0.0.1");
    void send(const std::string& bytes);
    // Everything until the peer closes; a std::runtime_error when it has not closed within `limit`.
    std::string readUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Everything until the bytes read so far contain `marker`; a std::runtime_error when the
    // peer closes first or `limit` passes.
    std::string readUntil(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    // Appends what arrives before `deadline`; false once the peer has closed.
    bool readSome(std::string& into, std::chrono::steady_clock::time_point deadline);
    UniqueFd fd_;
};

// Sends `bytes` on a new connection and gives everything answered until the server closes.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5),
                        const std::string& host = "127.0.0.1");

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
