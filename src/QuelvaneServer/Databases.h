// The session registry and the databases each served by a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Cells.h"
#include "QuelvaneServer.h"
#include "ZeV/Util.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// The registry "sessions.sqlite3", opened once and shared by the connection threads and the page
// worker.
std::shared_ptr<Database> openSessionsDatabase();
void recordSession(Database& sessions, const std::string& sessionKey, const Uri& serverUri,
                   const std::string& characterName, int64_t ascension);
// The stored character and ascension of a session; both absent unless exactly one row.
std::pair<std::optional<std::string>, std::optional<int64_t>> lookupSessionCharacter(Database& sessions,
                                                                                     const std::string& sessionKey);
std::optional<std::string> lookupSessionServer(Database& sessions, const std::string& sessionKey);

// Open databases by file name, each served by a thread of its own that runs the actions queued
// for it in order; a database is opened on its first action and stays open.
class DatabaseCache {
public:
    // `kind` is the data directory kind; `createStatement` (may be empty) runs once when opened.
    DatabaseCache(std::string kind, std::string openingMessage, std::string createStatement);
    // Opens the database on first use (in the calling thread), then queues the action.
    void queue(const std::string& fileName, DbAction action);

private:
    std::string kind_;
    std::string openingMessage_;
    std::string createStatement_;
    BlockingCell<std::map<std::string, std::shared_ptr<Queue<DbAction>>>> open_;
};

// The page-load databases ("logdbcache") and the state databases ("statedbcache").
struct DatabaseCaches {
    DatabaseCaches();
    DatabaseCache logDatabases;
    DatabaseCache stateDatabases;
};

// A new session entry's cells: an empty status cache, no fetch time, no item table, and its
// databases reached through `databases`.
SessionDataType makeSessionData(const std::shared_ptr<DatabaseCaches>& databases);

// Queue an action on the page-load database of the character's current ascension, or on the
// character's state database; they fail before anything is queued when a name is missing.
void withLogDb(DatabaseCaches& caches, const RefType& ref, DbAction action);
void withStateDb(DatabaseCaches& caches, const RefType& ref, DbAction action);

}  // namespace quelvane
