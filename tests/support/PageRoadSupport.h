// What the page road's tests share: the marking scripts, the switches that make them fail,
// waiting for the background threads through the stand-in's journal, and the pipeline in-process.
//
// The marking scripts (tests/proxy/scripts/) each put a mark in front of the page ("[process
// ...]", "[intercept ...]", "[automate ...]", "[printer ...]", "[chat ...]") and, with a readable
// state, in the state: process-page.lua counts "visits" and keeps "processed" in the ascension
// stateset, intercept.lua sets "intercepted" and the fight key "round" before it fetches,
// automate.lua sets "automated", printer.lua shows the visits and ends the fight. A file
// "fail-KIND" in the working directory makes that script fail.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuelvaneServer.h"
#include "QuelvaneServer/Databases.h"
#include "support/EnvVar.h"
#include "support/Eventually.h"
#include "support/Scoped.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {

// Copies the marking scripts into `dir` + "scripts/".
inline void installMarkingScripts(const std::string& dir) {
    std::filesystem::create_directories(dir + "scripts");
    for (const char* name : {"process-page.lua", "intercept.lua", "automate.lua", "printer.lua", "chat.lua"})
        std::filesystem::copy_file(std::string(QUELVANE_SOURCE_DIR) + "/tests/proxy/scripts/" + name,
                                   dir + "scripts/" + name, std::filesystem::copy_options::overwrite_existing);
}

// While it lives, the script of the kind ("process", "intercept", "automate", "printer") fails.
class FailingScript {
public:
    FailingScript(const std::string& dir, const std::string& kind) : path_(dir + "fail-" + kind) {
        std::ofstream(path_) << "on\n";
    }
    FailingScript(const FailingScript&) = delete;
    FailingScript& operator=(const FailingScript&) = delete;
    ~FailingScript() { std::filesystem::remove(path_); }

private:
    std::string path_;
};

struct RequestCounts {
    size_t api = 0;    // api.php status requests
    size_t pages = 0;  // every other request: each is one page fetch
    bool lastIsApi = false;

    bool operator==(const RequestCounts&) const = default;
};

// A browser asks for "/favicon.ico" on its own, at a moment of its own; it is no page fetch.
inline RequestCounts requestCounts(const StandinServer& server) {
    RequestCounts counts;
    for (const nlohmann::json& entry : server.journal()) {
        if (entry["target"] == "/favicon.ico") continue;
        counts.lastIsApi = entry["target"].get<std::string>().starts_with("/api.php");
        ++(counts.lastIsApi ? counts.api : counts.pages);
    }
    return counts;
}

// Every page fetch starts a status refresh that asks api.php for the newest status cell, unless
// someone has asked already: once the newest cell has been filled after the last page and
// nothing more comes, the background requests of the session are over.
inline RequestCounts settledCounts(const StandinServer& server) {
    RequestCounts last = requestCounts(server);
    eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RequestCounts now = requestCounts(server);
        bool settled = now.lastIsApi && now == last;
        last = now;
        return settled;
    });
    return last;
}

// The page pipeline in-process for one test: a working directory with the marking scripts and
// "cache/data/", a data directory, the process's databases and log queue, and request contexts
// on a stand-in session as the connection thread builds them.
class InProcessPipeline {
public:
    InProcessPipeline() {
        installMarkingScripts(dir.path());
        std::filesystem::create_directories(dir.path() + "cache/data");
    }

    // The character name is the one a sessions row gives, none without a row.
    RequestContext context(const StandinServer& server, const std::string& cookie,
                           const std::optional<std::string>& characterName) const {
        ConnectionType connection{cookie,
                                  "quelvane/2.21b-testing (linux)",
                                  mkuri(server.baseUrl()),
                                  connmanager(server.baseUrl()),
                                  characterName,
                                  13,
                                  [](const std::string&, const Uri&, const std::string&, int64_t) {}};
        return RequestContext{connection, makeSessionData(databases_), logQueue_, emptyList_};
    }

    const TempDir dir;  // the working directory

private:
    ScopedCwd cwd_{dir.path()};
    ScopedEnv dataDir_{"QUELVANE_DIRECTORY", dir.file("data")};
    std::shared_ptr<DatabaseCaches> databases_ = std::make_shared<DatabaseCaches>();
    std::shared_ptr<LogQueue> logQueue_ = std::make_shared<LogQueue>();
    std::shared_ptr<BlockingCell<std::vector<std::string>>> emptyList_ =
        std::make_shared<BlockingCell<std::vector<std::string>>>(std::vector<std::string>{});
};

}  // namespace quelvane
