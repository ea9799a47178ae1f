// The session table: the entries of the sessions, each with its connection managers and cells,
// and how unused ones are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// The session table: one entry per (session key, server base URL), made on the first request
// of its key (again after it was dropped: everything it holds is rebuilt from the sessions
// table and the game server).
using SessionTableKey = std::pair<std::optional<std::string>, std::string>;
struct SessionSlot {
    ServerSessionType entry;
    std::chrono::steady_clock::time_point lastUsed;
};
using SessionMap = std::map<SessionTableKey, SessionSlot>;

// An entry unused for timeLimits.sessionIdle (10 minutes) is dropped, with its
// connection managers, their threads and sockets; beyond 64 entries the least recently used go
// first. An entry in use (its managers or cells held by a request in flight or one of its
// threads) is never dropped. Gives the dropped entries, to be let go outside the table.
inline constexpr size_t maxSessionEntries = 64;
std::vector<ServerSessionType> dropUnusedSessions(SessionMap& table, std::chrono::steady_clock::time_point now,
                                                  size_t room = maxSessionEntries);

// The entries of the sessions, never more than 64.
class SessionTable {
public:
    // The key's entry, made by `make` when missing; while all 64 are in use it waits, at most
    // timeLimits.sessionWait, for one to come free. Nothing when none did. The entries it drops are
    // gone, with their threads and sockets, before it makes one.
    std::optional<ServerSessionType> entry(const SessionTableKey& key, const std::function<ServerSessionType()>& make);
    // Drops the entries unused for the idle limit.
    void dropIdle();
    // A request has let its entry go, so that one waiting may find room.
    void released();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    SessionMap entries_;
};

}  // namespace quelvane
