// The built proxy as a child process between a test and the stand-in game server: a working
// directory of its own (scripts/ and cache/data/), a data directory of its own, every game
// server setting at the stand-in, and plain HTTP over loopback as a browser would send it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QuelvaneServer.h"
#include "QuelvaneServer/Databases.h"
#include "State.h"
#include "support/ChildProcess.h"
#include "support/EnvVar.h"
#include "support/Loopback.h"
#include "support/PageRoadSupport.h"
#include "support/ProcFs.h"
#include "support/RawConnection.h"
#include "support/Scoped.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {

// An answer as the proxy writes it: status line, headers, and the body up to the close.
struct ProxyAnswer {
    std::string statusLine;
    std::vector<std::string> headerLines;
    std::string body;
};

inline ProxyAnswer parseAnswer(const std::string& bytes) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) throw std::runtime_error("no complete answer head: " + bytes);
    ProxyAnswer answer;
    answer.body = bytes.substr(end + 4);
    size_t start = 0;
    while (start < end) {
        size_t lineEnd = bytes.find("\r\n", start);
        (answer.statusLine.empty() ? answer.statusLine : answer.headerLines.emplace_back()) =
            bytes.substr(start, lineEnd - start);
        start = lineEnd + 2;
    }
    return answer;
}

// What the proxy holds beyond `start` with `entries` live session entries and the databases open
// `now`: per entry two connection managers, each a worker with a pool of five connections; per
// database opened since the start a worker, its -wal and its -shm file; no task thread; the text
// logs open now.
inline Holdings withLiveEntries(const Holdings& start, size_t entries, const Holdings& now) {
    const size_t opened = now.databases - start.databases;
    return {start.threads + entries * 2 + opened, 0, start.sockets + entries * 10, now.databases, now.textLogs,
            start.otherFiles + opened * 2};
}

// The session id that a login answer's cookie sets; empty without one.
inline std::string sessionIdOf(const ProxyAnswer& answer) {
    const std::string prefix = "Set-Cookie: PHPSESSID=";
    for (const std::string& line : answer.headerLines)
        if (line.starts_with(prefix)) return line.substr(prefix.size(), line.find(';') - prefix.size());
    return "";
}

class ProxyUnderTest {
public:
    // `standinArgs` go on the stand-in's command line.
    explicit ProxyUnderTest(const std::vector<std::string>& standinArgs = {}) : standin(standinArgs) {
        std::filesystem::create_directories(work.file("cache/data"));
        std::filesystem::create_directories(work.file("scripts"));
    }

    // The sessions row a login would have written for the stand-in session, so the proxy knows
    // the session's character. Written before the proxy starts.
    void recordLogin(const std::string& sessionId, const std::string& character, int64_t ascension) const {
        ScopedEnv dataDir("QUELVANE_DIRECTORY", data.path());
        std::shared_ptr<Database> sessions = openSessionsDatabase();
        recordSession(*sessions, md5Hex(sessionId), mkuri(standin.baseUrl()), character, ascension);
    }

    // (session id, character) pairs of sessions at the stand-in, each with its sessions row:
    // "abc123" (Testchar, ascension 13) and "def456" (Otherchar) are the stand-in's own, any other
    // is made there. Before the proxy starts.
    void recordSessions(const std::vector<std::pair<std::string, std::string>>& sessions) const {
        for (const auto& [id, character] : sessions) {
            if (id != "abc123" && id != "def456") standin.setSession({{"id", id}, {"character", character}});
            recordLogin(id, character, id == "abc123" ? 13 : 1);
        }
    }

    // Starts the proxy and waits until it serves; the stand-in's journal starts empty then. A
    // `wrapper` command line runs the proxy's `command` as its last arguments.
    void start(std::vector<std::string> wrapper = {}) {
        process_.reset();
        EnvChanges env{{"QUELVANE_DIRECTORY", data.path()},
                       {"QUELVANE_PORT", std::to_string(port_)},
                       {"QUELVANE_SERVER", gameUrl},
                       {"QUELVANE_MAIN_SERVER", gameUrl},
                       {"QUELVANE_DEV_SERVER", gameUrl},
                       {"QUELVANE_LISTEN", std::nullopt},
                       {"QUELVANE_FAKE_LATENCY", std::nullopt},
                       {"QUELVANE_CA_FILE", std::nullopt},
                       {"QUELVANE_LUA_MEMORY_MB", std::nullopt}};
        for (const auto& change : extraEnv) {
            std::erase_if(env, [&](const auto& entry) { return entry.first == change.first; });
            env.push_back(change);
        }
        wrapper.insert(wrapper.end(), command.begin(), command.end());
        process_ = std::make_unique<ChildProcess>(wrapper, work.path(), env);
        // A chat path: the page pipeline does not see it, so nothing is loaded on the way.
        const bool serving = eventually([&] {
            try {
                return !exchange("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 503");
            } catch (const std::system_error&) {
                return false;  // not listening yet
            }
        });
        if (!serving) throw std::runtime_error("the proxy does not serve; output: " + output());
        standin.reset();
    }

    // The proxy's state file `name` (under its data directory) read, or written as a test sets it.
    StringMap stateFile(const std::string& name) const {
        ScopedEnv dataDir("QUELVANE_DIRECTORY", data.path());
        return readStateFile(name);
    }
    void writeState(const std::string& name, const StringMap& value) const {
        ScopedEnv dataDir("QUELVANE_DIRECTORY", data.path());
        writeStateFile(name, value);
    }

    // The character's day stateset as stored in its state file; empty when there is none.
    StringMap storedDay(const std::string& character) const {
        for (const auto& entry : std::filesystem::directory_iterator(data.path() + "state"))
            if (entry.path().filename().string().starts_with("day-" + character + "-"))
                return stateFile(entry.path().filename().string());
        return {};
    }

    // Ends the proxy at once, as a crash or a kill would.
    void kill() { process_.reset(); }
    // Whether it still runs: a crash, or a sanitizer's report, ends it.
    bool running() { return process_ && !process_->waitForExit(std::chrono::milliseconds(0)); }

    std::string exchange(const std::string& bytes) const { return rawExchange(port_, bytes, std::chrono::seconds(20)); }

    // A browser's request with the session's cookie (none for an empty id); a body makes it a
    // form POST.
    std::string requestBytes(const std::string& target, const std::string& sessionId,
                             const std::optional<std::string>& body = std::nullopt) const {
        std::string head = std::string(body ? "POST " : "GET ") + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nUser-Agent: TestBrowser/1.0\r\n";
        if (!sessionId.empty()) head += "Cookie: PHPSESSID=" + sessionId + "\r\n";
        if (body)
            head +=
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body->size()) +
                "\r\n";
        return head + "\r\n" + body.value_or("");
    }
    ProxyAnswer request(const std::string& target, const std::string& sessionId,
                        const std::optional<std::string>& body = std::nullopt) const {
        return parseAnswer(exchange(requestBytes(target, sessionId, body)));
    }

    // Everything the proxy printed so far.
    std::string output() {
        if (!process_) return "";
        std::string so_far;
        do {
            so_far = process_->outputSoFar();
        } while (so_far != process_->outputSoFar());
        return so_far;
    }

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }

    StandinServer standin;
    std::string gameUrl = standin.baseUrl();  // the game server the proxy is set to
    EnvChanges extraEnv;                      // in place of the settings above
    std::vector<std::string> command = {QUELVANE_BINARY_DIR "/quelvane"};
    TempDir work;  // the proxy's working directory
    TempDir data;  // QUELVANE_DIRECTORY

private:
    int port_ = loopback::closedPort();
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quelvane
