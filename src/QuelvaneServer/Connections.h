// What the server's own files share: the answers it writes itself, the jobs handed to the
// workers, and the reading and serving of one browser connection.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Cells.h"
#include "QuelvaneServer.h"
#include "QuelvaneServer/Databases.h"
#include "QuelvaneServer/SessionTable.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// The plain-text answers the server writes itself: 500 for a failed handler, 503 while loading
// and 503 while busy (`why` says with what).
Response makeErrorResponse(const std::string& errorText);
Response makeLoadingResponse();
Response makeBusyResponse(const std::string& why);
// The answer as it goes to a request of `method`: a HEAD gets the head alone.
Response answerFor(const Method& method, Response answer);

// The answer, or the failure that ended the handler.
using Reply = std::variant<Response, std::exception_ptr>;

struct RequestJob {
    Uri uri;
    std::optional<FormParams> params;
    RequestContext context;
    std::shared_ptr<BlockingCell<Reply>> reply;
};
using JobQueue = Queue<RequestJob>;

// The most a browser may have of the proxy at once: connections accepted and not yet answered
// (the rest wait in the listen queue), and bytes of request bodies held. A body counts from
// before it is read (a chunked one as the most a body may be, until it is read) until its
// request is answered. A request waits timeLimits.bodyRoomWait (60 s) for room for its body.
inline constexpr uint64_t maxOpenConnections = 256;
inline constexpr uint64_t maxHeldBodies = 64 * 1024 * 1024;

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
// within timeLimits.bodyRoomWait, the head of the request, whose body was left unread.
struct BrowserRequest {
    OrStreamError<Request> request;
    std::optional<Budget::Claim> bodyRoom;
    std::optional<Headers> leftUnread;
};
BrowserRequest receiveBrowserRequest(Connection& stream, Budget& bodyRoom);

// Serves one accepted browser connection: one request, one answer (or none when unreadable).
void handleconnection(Connection& stream, const ServerContext& server);

}  // namespace quelvane
