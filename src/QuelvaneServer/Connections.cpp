// Serving one browser connection: reading its request within the room for bodies, finding its
// session's game server and entry, handing the job to a worker and writing the answer.
#include <utility>

#include "Limits.h"
#include "Platform.h"
#include "QuelvaneServer/Connections.h"

namespace quelvane {

namespace {

// Any run of leading slashes becomes one, so "//main.php" is "/main.php".
Uri requestUri(const Uri& received) {
    std::string text = received.toString();
    while (text.rfind("//", 0) == 0) text.erase(0, 1);
    // In URI syntax a leading "//" introduces a host, so "//main.php" would parse as host
    // "main.php" without a path. The loop drops one slash at a time: "///a" becomes "//a", then
    // "/a".
    return mkuri(text);
}

// The proxy's own name and platform come first, then the browser's whole User-Agent after a space;
// a browser that sends none adds nothing.
std::string outgoingUserAgent(const Headers& headers) {
    std::string agent = clientNameVersion() + " (" + platformName() + ")";
    if (std::optional<std::string> browser = firstValue(headers, "User-Agent")) agent += " " + *browser;
    return agent;
}

// Matches "marplet1" to "marplet10" in any case: "Marplet7" does, while "marplet11" and
// "marplet01" do not.
bool isDevelopmentLogin(const std::string& name) {
    const std::string lower = asciiLower(name);
    for (int i = 1; i <= 10; ++i)
        if (lower == "marplet" + std::to_string(i)) return true;
    return false;
}

// The character and ascension may be absent, but sessionFacts fills serverUrl on every path.
struct SessionFacts {
    std::optional<std::string> character;
    std::optional<int64_t> ascension;
    std::string serverUrl;
};

SessionFacts sessionFacts(Database& sessions, bool login, const std::optional<FormParams>& params,
                          const std::optional<std::string>& sessionKey) {
    SessionFacts facts;
    // A login takes its name from the form, as the cookie may still belong to an earlier session;
    // its ascension stays absent. `login` implies that `params` is present, which makes the
    // dereference valid.
    if (login)
        facts.character = firstValue(*params, "loginname");
    else if (sessionKey)
        std::tie(facts.character, facts.ascension) = lookupSessionCharacter(sessions, *sessionKey);

    // The first source that applies wins: the forced setting, the server stored for the session
    // (not consulted on a login), the development server for a development name, then the main
    // one. With no forced setting, a login as "marplet3" goes to devServerUrl().
    if (std::optional<std::string> forced = lookupEnvVar("QUELVANE_SERVER"))
        facts.serverUrl = *forced;
    else if (std::optional<std::string> stored =
                 !login && sessionKey ? lookupSessionServer(sessions, *sessionKey) : std::nullopt)
        facts.serverUrl = *stored;
    else if (facts.character && isDevelopmentLogin(*facts.character))
        facts.serverUrl = devServerUrl();
    else
        facts.serverUrl = mainServerUrl();
    return facts;
}

// Blocks until the reply cell is filled. A handler's failure is rethrown here, in the connection
// thread, only to get at its text for the 500 answer. Catching std::exception is enough because
// runHandler stores nothing else.
Response waitForAnswer(const std::shared_ptr<BlockingCell<Reply>>& replyCell) {
    Reply reply = replyCell->take();
    if (auto* answer = std::get_if<Response>(&reply)) return std::move(*answer);
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(reply));
    } catch (const std::exception& e) {
        return makeErrorResponse(e.what());
    }
}

}  // namespace

std::string mainServerUrl() {
    return lookupEnvVar("QUELVANE_MAIN_SERVER").value_or("https://www.kingdomofloathing.com/");
}

std::string devServerUrl() {
    return lookupEnvVar("QUELVANE_DEV_SERVER").value_or("https://dev.kingdomofloathing.com/");
}

// The match is exact and picks both the queue and the game connection in handleconnection, so
// these requests do not wait behind a slow page.
bool isChatPath(const std::string& path) {
    return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

BrowserRequest receiveBrowserRequest(Connection& stream, Budget& bodyRoom) {
    BrowserRequest received;
    // The callback runs once the head is known and before the body is read: its result says
    // whether to go on to the body. Without room the headers are kept, so that the caller can
    // still deal with the unread body.
    received.request = receiveHTTP(stream, [&](const Headers& headers) {
        received.bodyRoom = bodyRoom.claim(requestBodyRoom(headers), timeLimits.bodyRoomWait.load());
        if (!received.bodyRoom) received.leftUnread = headers;
        return received.bodyRoom.has_value();
    });
    // A chunked body held the most a body may be until it was read.
    if (auto* request = std::get_if<Request>(&received.request); request && received.bodyRoom)
        received.bodyRoom->shrinkTo(request->body.size());
    return received;
}

void handleconnection(Connection& stream, const ServerContext& server) {
    // `received` lives to the end of this function, and with it the claim on body room, even after
    // the body itself has been decoded and dropped.
    BrowserRequest received = receiveBrowserRequest(stream, *server.bodyRoom);
    if (received.leftUnread) {
        // The unread body is dealt with before answering: closing a socket with unread input can
        // reset the connection and lose the answer on its way.
        discardRequestBody(stream, *received.leftUnread);
        sendresponse(stream, makeBusyResponse("the requests in progress hold all the room for request bodies"));
        closeStream(stream);
        return;
    }
    if (auto* error = std::get_if<StreamError>(&received.request)) {
        printLine("recverror " + error->toString());
        closeStream(stream);
        return;
    }
    Request& request = std::get<Request>(received.request);
    // Measured now because the body is moved out below, after which its size would be 0.
    const bool largeRequest = request.body.size() > largeTransfer;
    Uri uri = requestUri(request.uri);
    std::optional<FormParams> params;
    // From here on the body is held decoded only.
    if (!request.body.empty()) params = decodeForm(std::exchange(request.body, {}));
    std::optional<std::string> cookie = firstValue(request.headers, "Cookie");
    std::optional<std::string> sessionKey = sessionKeyFromCookie(cookie);
    // A /login.php request with an empty body has no params and so counts as an ordinary page.
    bool login = uri.path == "/login.php" && params;
    SessionFacts facts = sessionFacts(*server.sessions, login, params, sessionKey);
    // The key pairs the session with its server, so one cookie used with two servers gets two
    // entries. Pages and chat get separate connection managers.
    std::optional<ServerSessionType> entry = server.sessionTable->entry({sessionKey, facts.serverUrl}, [&] {
        ConnectionManagerHandle page = connmanager(facts.serverUrl);
        ConnectionManagerHandle chat = connmanager(facts.serverUrl);
        return ServerSessionType{chat, page, makeSessionData(server.databases)};
    });
    if (!entry) {
        sendresponse(
            stream, answerFor(request.method, makeBusyResponse("all " + std::to_string(maxSessionEntries) +
                                                               " session entries are in use by requests in progress")));
        closeStream(stream);
        return;
    }
    bool chat = isChatPath(uri.path);

    // Each request has its own cell, and exactly one branch below leads to a put: the worker's or
    // the one for a bad URL. A path without one would leave waitForAnswer blocked for good.
    auto reply = std::make_shared<BlockingCell<Reply>>();
    if (std::optional<Uri> serverUri = Uri::parseAbsolute(facts.serverUrl)) {
        // The callback gets its own shared pointer, so the registry stays alive as long as any
        // copy of the connection does.
        std::shared_ptr<Database> sessions = server.sessions;
        ConnectionType connection{
            cookie,
            outgoingUserAgent(request.headers),
            *serverUri,
            chat ? entry->chatConnection : entry->pageConnection,
            facts.character,
            facts.ascension,
            [sessions](const std::string& key, const Uri& base, const std::string& name, int64_t ascension) {
                recordSession(*sessions, key, base, name, ascension);
            },
        };
        RequestContext context{connection, entry->sessionData, server.logQueue, server.emptyListCell};
        (chat ? server.chatQueue : server.pageQueue)->push(RequestJob{uri, std::move(params), context, reply});
    } else {
        // A bad base URL takes the same way as a handler's failure and reaches the browser as a
        // 500.
        reply->put(std::make_exception_ptr(
            std::runtime_error("the game server base URL is not an absolute URI: " + printValue(facts.serverUrl))));
    }
    Response answer = waitForAnswer(reply);
    // Taken before the answer is moved from and before a HEAD loses its body, since the memory was
    // used either way.
    const bool large = largeRequest || answer.body.size() > largeTransfer;
    sendresponse(stream, answerFor(request.method, std::move(answer)));
    closeStream(stream);
    if (large) trimHeapSoon();
}

}  // namespace quelvane
