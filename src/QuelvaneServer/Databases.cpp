// The session registry "sessions.sqlite3" and the database caches, whose every open database
// runs its actions on a thread of its own.
#include <thread>

#include "QuelvaneServer/Databases.h"
#include "State.h"
#include "Threads.h"

namespace quelvane {

namespace {

// IF NOT EXISTS lets the statement run at each start. The primary key allows one row per session,
// and the INTEGER column turns the ascension, which recordSession binds as text, back into a
// number.
const char* const createSessionsTable =
    "CREATE TABLE IF NOT EXISTS sessions(sessionid TEXT, timestamp TEXT, serverurl TEXT, charactername TEXT, "
    "ascension INTEGER, PRIMARY KEY(sessionid));";

// AUTOINCREMENT never gives out an idx again, even after rows are deleted. A row can be inserted
// with only time, statusbefore, sessionid and requestedurl; the other columns may stay NULL.
const char* const createPageloadsTable =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// Runs the actions of one open database in order, for the rest of the process.
void databaseWorker(const std::shared_ptr<Database>& db, const std::shared_ptr<Queue<DbAction>>& actions,
                    const std::string& fileName) {
    nameThisThread("database worker");
    for (;;) {
        DbAction action = actions->pop();
        // An exception leaving a thread ends the process, so a failed action is only logged and
        // the next one still runs.
        try {
            action(*db);
        } catch (const std::exception& e) {
            printLine("database action failed on " + fileName + ": " + e.what());
        }
    }
}

// The value becomes part of a file name, hence the check before it is returned. A missing value
// throws, which stops withLogDb before it queues anything.
std::string requiredSessionValue(const RefType& ref, const std::string& key) {
    std::optional<std::string> value = getState(*ref.stateCell, "session", key);
    if (!value) throw std::runtime_error("withLogDb: the session stateset has no " + printValue(key));
    return checkFileNameComponent(*value);
}

}  // namespace

std::shared_ptr<Database> openSessionsDatabase() {
    auto db = std::make_shared<Database>(openDatabaseIn("state", "sessions.sqlite3", true));
    // The table exists before any connection thread gets the database, so lookups need not create
    // it.
    dbExec(*db, createSessionsTable);
    return db;
}

void recordSession(Database& sessions, const std::string& sessionKey, const Uri& serverUri,
                   const std::string& characterName, int64_t ascension) {
    // This is a plain INSERT, so SQLite refuses a second row for a session key that is already
    // there and the first row stays.
    dbExec(sessions,
           "INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) VALUES(?, "
           "datetime('now'), ?, ?, ?);",
           {sessionKey, serverUri.toString(), characterName, std::to_string(ascension)});
}

std::pair<std::optional<std::string>, std::optional<int64_t>> lookupSessionCharacter(Database& sessions,
                                                                                     const std::string& sessionKey) {
    std::vector<DbRow> rows =
        dbQuery(sessions, "SELECT charactername, ascension FROM sessions WHERE sessionid = ?;", {sessionKey});
    // With sessionid as primary key there is at most one row, so this is the answer for an unknown
    // session.
    if (rows.size() != 1 || rows[0].size() != 2) return {};
    const std::optional<std::string>& ascension = rows[0][1];
    // A NULL ascension does not hide the character, which is returned all the same.
    return {rows[0][0], ascension ? maybeRead<int64_t>(*ascension) : std::nullopt};
}

std::optional<std::string> lookupSessionServer(Database& sessions, const std::string& sessionKey) {
    std::vector<DbRow> rows = dbQuery(sessions, "SELECT serverurl FROM sessions WHERE sessionid = ?;", {sessionKey});
    if (rows.size() != 1 || rows[0].size() != 1) return std::nullopt;
    // A NULL serverurl comes back as nothing, just like an unknown session, and sessionFacts then
    // goes on to its defaults.
    return rows[0][0];
}

DatabaseCache::DatabaseCache(std::string kind, std::string openingMessage, std::string createStatement)
    : kind_(std::move(kind)),
      openingMessage_(std::move(openingMessage)),
      createStatement_(std::move(createStatement)),
      open_(std::map<std::string, std::shared_ptr<Queue<DbAction>>>{}) {}

// The name is checked before it reaches the map or the disk. Callers of one file share its queue,
// so their actions run one after another on that file's thread, while other files go on in
// parallel.
void DatabaseCache::queue(const std::string& fileName, DbAction action) {
    checkFileNameComponent(fileName);
    // Search and opening are one modify of the map, so two threads asking for the same new file do
    // not both open it. If opening or creating the table throws, nothing has been added and the
    // next call tries again.
    std::shared_ptr<Queue<DbAction>> actions = open_.modify([&](auto& open) {
        auto found = open.find(fileName);
        if (found != open.end()) return found->second;
        printLine(openingMessage_ + fileName);
        auto db = std::make_shared<Database>(openDatabaseIn(kind_, fileName));
        if (!createStatement_.empty()) dbExec(*db, createStatement_);
        auto fresh = std::make_shared<Queue<DbAction>>();
        // The thread owns references to both the database and the queue, so it can be detached;
        // after this, only the worker uses the database.
        std::thread(databaseWorker, db, fresh, fileName).detach();
        open.emplace(fileName, fresh);
        return fresh;
    });
    // Pushing needs no hold on the map: entries are never removed, and the shared pointer keeps
    // the queue alive.
    actions->push(std::move(action));
}

DatabaseCaches::DatabaseCaches()
    : logDatabases("sqlite3 log", "opening log db: ", createPageloadsTable),
      stateDatabases("state", "opening state db: ", "") {}

// The two functions hold the caches by shared pointer and take the RefType at each call, so one
// entry keeps working when the character's ascension changes.
SessionDataType makeSessionData(const std::shared_ptr<DatabaseCaches>& databases) {
    return SessionDataType{
        std::make_shared<Cell<std::shared_ptr<StatusCell>>>(std::make_shared<StatusCell>(std::nullopt)),
        std::make_shared<Cell<std::optional<TimePoint>>>(),
        std::make_shared<Cell<std::shared_ptr<const ItemTable>>>(),
        [databases](const RefType& ref, DbAction action) { withLogDb(*databases, ref, std::move(action)); },
        [databases](const RefType& ref, DbAction action) { withStateDb(*databases, ref, std::move(action)); },
    };
}

// Character "Foo" in ascension 12 gives "Foo-12.ascension-log.sqlite3", so each ascension has a
// file of its own. Both parts come from the session state, not from the connection.
void withLogDb(DatabaseCaches& caches, const RefType& ref, DbAction action) {
    std::string character = requiredSessionValue(ref, "character");
    std::string ascension = requiredSessionValue(ref, "ascension number");
    caches.logDatabases.queue(character + "-" + ascension + ".ascension-log.sqlite3", std::move(action));
}

// The name comes from the connection and carries no ascension: "Foo" keeps
// "character-Foo.state.sqlite3" through all of them.
void withStateDb(DatabaseCaches& caches, const RefType& ref, DbAction action) {
    const std::optional<std::string>& character = ref.connection.characterName;
    if (!character) throw std::runtime_error("withStateDb: the request has no character name");
    caches.stateDatabases.queue("character-" + checkFileNameComponent(*character) + ".state.sqlite3",
                                std::move(action));
}

}  // namespace quelvane
