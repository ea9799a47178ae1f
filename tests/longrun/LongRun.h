// The long runs of the built proxy against the stand-in game server, which show that the
// player's data survives kills and faults: what they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ZeV/UtilTypes.h"

namespace quelvane::longrun {

using Clock = std::chrono::steady_clock;

// Named counts of what happened, and every broken promise with the round it broke in.
// Browsers of their own threads count and fail at once.
class Tally {
public:
    void count(const std::string& what) {
        std::lock_guard lock(mutex_);
        ++counts_[what];
    }
    void fail(int round, const std::string& what) {
        std::lock_guard lock(mutex_);
        std::cout << "round " << round << ": " << what << std::endl;
        failures_.push_back("round " + std::to_string(round) + ": " + what);
    }
    bool failed() const {
        std::lock_guard lock(mutex_);
        return !failures_.empty();
    }
    // The counts, then the failures.
    void print(std::ostream& out) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int64_t> counts_;
    std::vector<std::string> failures_;
};

// The state files, each read or with why it does not read.
struct StateFiles {
    std::map<std::string, StringMap> read;
    std::map<std::string, std::string> unreadable;
};

// What the proxy left in its data directory, looked at while it does not run.
struct DataDirectory {
    std::string root;  // QUELVANE_DIRECTORY, with its "/"

    StateFiles stateFiles() const;
    // The state files, with a failure for each that does not read and each damaged database.
    StateFiles expectReadable(Tally& tally, int round) const;
    // A failure for each temporary file left (after a start, which removes those it may).
    void expectNoTemporaryFiles(const std::string& workingDirectory, Tally& tally, int round) const;
    // Databases in "state/" and "logs/raw/" whose integrity check finds a fault, with its text.
    std::map<std::string, std::string> damagedDatabases() const;
    // Temporary files of whole-file writes in the directories they are made in (the state and
    // detailed-log directories, and the working directory's data cache).
    std::vector<std::string> temporaryFiles(const std::string& workingDirectory) const;
    // Whether the page-load database of the character's ascension has a row for the target.
    bool hasPageLoad(const std::string& character, int64_t ascension, const std::string& target) const;
};

struct KillOptions {
    int rounds = 1000;
};
struct FaultOptions {
    std::chrono::minutes duration{30};
};

// 1,000 rounds of a login, a few pages with readable state and a kill -9 at a random moment.
bool runKillRounds(const KillOptions& options, std::mt19937& random);
// 50 browsers on 5 sessions with the stand-in's faults mixed in, a proxy with shortened time
// limits, killed now and then, for a time.
bool runFaultRounds(const FaultOptions& options, std::mt19937& random);

}  // namespace quelvane::longrun
