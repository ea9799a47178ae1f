// The proxy server: the listening socket and its connection threads, the page and chat workers,
// the session table, the session registry and the databases served by threads of their own, and
// the answers the handlers build.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Cells.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// ---------------------------------------------------------------------------------------------
// Answers

Response makeHtmlResponse(std::string body, const Uri& uri, const HeaderPairs& headers);
Response makeHtmlResponseWithHeaders(std::string body, const Uri& uri, const HeaderPairs& headers);
Response makeRedirectResponse(std::string body, const Uri& uri, const HeaderPairs& headers);
// The plain-text answers the server writes itself: 500 for a failed handler, 503 while loading
// and 503 while busy (`why` says with what).
Response makeErrorResponse(const std::string& errorText);
Response makeLoadingResponse();
Response makeBusyResponse(const std::string& why);
// The answer as it goes to a request of `method`: a HEAD gets the head alone.
Response answerFor(const Method& method, Response answer);

// ---------------------------------------------------------------------------------------------
// Requests handed to the workers

// What a handler knows of a request besides its URI and form parameters.
struct RequestContext {
    ConnectionType connection;
    SessionDataType sessionData;
    std::shared_ptr<LogQueue> logQueue;
    std::shared_ptr<BlockingCell<std::vector<std::string>>> emptyListCell;
};

using RequestHandler =
    std::function<Response(const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context)>;

// The answer, or the failure that ended the handler.
using Reply = std::variant<Response, std::exception_ptr>;

struct RequestJob {
    Uri uri;
    std::optional<FormParams> params;
    RequestContext context;
    std::shared_ptr<BlockingCell<Reply>> reply;
};
using JobQueue = Queue<RequestJob>;

// ---------------------------------------------------------------------------------------------
// Session registry and database workers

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

// ---------------------------------------------------------------------------------------------
// Connections and start-up

// The session table: one entry per (session key, server base URL), made on the first request
// of its key (again after it was dropped: everything it holds is rebuilt from the sessions
// table and the game server).
using SessionTableKey = std::pair<std::optional<std::string>, std::string>;
struct SessionSlot {
    ServerSessionType entry;
    std::chrono::steady_clock::time_point lastUsed;
};
using SessionMap = std::map<SessionTableKey, SessionSlot>;

// An entry unused for the idle limit (10 minutes; settable for tests) is dropped, with its
// connection managers, their threads and sockets; beyond 64 entries the least recently used go
// first. An entry in use (its managers or cells held by a request in flight or one of its
// threads) is never dropped. Gives the dropped entries, to be let go outside the table.
std::chrono::milliseconds sessionIdleLimit();
void setSessionIdleLimit(std::chrono::milliseconds limit);
inline constexpr size_t maxSessionEntries = 64;
std::vector<ServerSessionType> dropUnusedSessions(SessionMap& table, std::chrono::steady_clock::time_point now,
                                                  size_t room = maxSessionEntries);

// How long a request for a new session waits while all 64 entries are in use (60 s; settable for
// tests).
std::chrono::milliseconds sessionWaitLimit();
void setSessionWaitLimit(std::chrono::milliseconds limit);

// The entries of the sessions, never more than 64.
class SessionTable {
public:
    // The key's entry, made by `make` when missing; while all 64 are in use it waits, at most
    // sessionWaitLimit(), for one to come free. Nothing when none did. The entries it drops are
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

// The most a browser may have of the proxy at once: connections accepted and not yet answered
// (the rest wait in the listen queue), and bytes of request bodies held. A body counts from
// before it is read (a chunked one as the most a body may be, until it is read) until its
// request is answered.
inline constexpr uint64_t maxOpenConnections = 256;
inline constexpr uint64_t maxHeldBodies = 64 * 1024 * 1024;
// How long a request waits for room for its body, its own time limit standing still meanwhile
// (60 s; settable for tests).
std::chrono::milliseconds bodyRoomWaitLimit();
void setBodyRoomWaitLimit(std::chrono::milliseconds limit);

// Everything a connection thread shares with the rest of the process.
struct ServerContext {
    std::shared_ptr<LogQueue> logQueue;
    std::shared_ptr<BlockingCell<std::vector<std::string>>> emptyListCell;
    std::shared_ptr<JobQueue> pageQueue;
    std::shared_ptr<JobQueue> chatQueue;
    std::shared_ptr<SessionTable> sessionTable;
    std::shared_ptr<Database> sessions;
    std::shared_ptr<DatabaseCaches> databases;
    std::shared_ptr<Cell<bool>> dataFilesLoaded;
    std::shared_ptr<Budget> bodyRoom;
};

// The game's servers: the settings QUELVANE_MAIN_SERVER and QUELVANE_DEV_SERVER, else their defaults.
std::string mainServerUrl();
std::string devServerUrl();
bool isChatPath(const std::string& path);

// What reading a request from a browser gave: the request or why it could not be read; the
// room its body holds among the bodies held, given back when this goes; and, when no room came
// within bodyRoomWaitLimit(), the head of the request, whose body was left unread.
struct BrowserRequest {
    OrStreamError<Request> request;
    std::optional<Budget::Claim> bodyRoom;
    std::optional<Headers> leftUnread;
};
BrowserRequest receiveBrowserRequest(Connection& stream, Budget& bodyRoom);

// Serves one accepted browser connection: one request, one answer (or none when unreadable).
void handleconnection(Connection& stream, const ServerContext& server);

// Sets up every process-wide queue, cell, database and thread, then accepts connections for ever.
// `port` is asked for when the socket is about to be made, so a bad setting fails start-up there;
// `dataUpdate` runs once on the data-loading thread before connections are served.
[[noreturn]] void runproxyserver(const RequestHandler& pageHandler, const RequestHandler& chatHandler,
                                 const std::function<uint16_t()>& port, const std::function<void()>& dataUpdate);

}  // namespace quelvane
