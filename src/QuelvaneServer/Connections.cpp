#include <algorithm>
#include <atomic>

#include "Platform.h"
#include "QuelvaneServer.h"

namespace quelvane {

namespace {

// Any run of leading slashes becomes one, so "//main.php" is "/main.php".
Uri requestUri(const Uri& received) {
    std::string text = received.toString();
    while (text.rfind("//", 0) == 0) text.erase(0, 1);
    return mkuri(text);
}

std::string outgoingUserAgent(const Headers& headers) {
    std::string agent = clientNameVersion() + " (" + platformName() + ")";
    if (std::optional<std::string> browser = firstValue(headers, "User-Agent")) agent += " " + *browser;
    return agent;
}

bool isDevelopmentLogin(const std::string& name) {
    const std::string lower = asciiLower(name);
    for (int i = 1; i <= 10; ++i)
        if (lower == "marplet" + std::to_string(i)) return true;
    return false;
}

struct SessionFacts {
    std::optional<std::string> character;
    std::optional<int64_t> ascension;
    std::string serverUrl;
};

SessionFacts sessionFacts(Database& sessions, bool login, const std::optional<FormParams>& params,
                          const std::optional<std::string>& sessionKey) {
    SessionFacts facts;
    if (login)
        facts.character = firstValue(*params, "loginname");
    else if (sessionKey)
        std::tie(facts.character, facts.ascension) = lookupSessionCharacter(sessions, *sessionKey);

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

std::atomic<int64_t> sessionIdleMs{10 * 60'000};

// The table holds one handle of each; any other belongs to a request or to one of its threads.
bool inUse(const ServerSessionType& entry) {
    return entry.pageConnection.use_count() > 1 || entry.chatConnection.use_count() > 1 ||
           entry.sessionData.statusCacheCell.use_count() > 1;
}

// The key's entry, made when missing; the entries this lets go are dropped, after the table is
// released, with the caller's `dropped`.
ServerSessionType sessionEntry(const ServerContext& server, const SessionTableKey& key,
                               std::vector<ServerSessionType>& dropped) {
    return server.sessionTable->modify([&](SessionMap& table) {
        const auto now = std::chrono::steady_clock::now();
        auto found = table.find(key);
        if (found != table.end()) {
            found->second.lastUsed = now;
            ServerSessionType entry = found->second.entry;
            dropped = dropUnusedSessions(table, now);
            return entry;
        }
        dropped = dropUnusedSessions(table, now, maxSessionEntries - 1);
        ConnectionManagerHandle page = connmanager(key.second);
        ConnectionManagerHandle chat = connmanager(key.second);
        ServerSessionType entry{chat, page, makeSessionData(server.databases)};
        table.emplace(key, SessionSlot{entry, now});
        return entry;
    });
}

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

std::chrono::milliseconds sessionIdleLimit() { return std::chrono::milliseconds(sessionIdleMs.load()); }
void setSessionIdleLimit(std::chrono::milliseconds limit) { sessionIdleMs = limit.count(); }

std::vector<ServerSessionType> dropUnusedSessions(SessionMap& table, std::chrono::steady_clock::time_point now,
                                                  size_t room) {
    std::vector<ServerSessionType> dropped;
    auto drop = [&](SessionMap::iterator slot) {
        dropped.push_back(std::move(slot->second.entry));
        return table.erase(slot);
    };
    const auto idleLimit = sessionIdleLimit();
    for (auto slot = table.begin(); slot != table.end();)
        slot = !inUse(slot->second.entry) && now - slot->second.lastUsed > idleLimit ? drop(slot) : std::next(slot);
    while (table.size() > room) {
        auto oldest = table.end();
        for (auto slot = table.begin(); slot != table.end(); ++slot)
            if (!inUse(slot->second.entry) &&
                (oldest == table.end() || slot->second.lastUsed < oldest->second.lastUsed))
                oldest = slot;
        if (oldest == table.end()) break;
        drop(oldest);
    }
    return dropped;
}

std::string mainServerUrl() {
    return lookupEnvVar("QUELVANE_MAIN_SERVER").value_or("https://www.kingdomofloathing.com/");
}

std::string devServerUrl() {
    return lookupEnvVar("QUELVANE_DEV_SERVER").value_or("https://dev.kingdomofloathing.com/");
}

bool isChatPath(const std::string& path) {
    return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

void handleconnection(Connection& stream, const ServerContext& server) {
    OrStreamError<Request> received = receiveHTTP(stream);
    if (auto* error = std::get_if<StreamError>(&received)) {
        printLine("recverror " + error->toString());
        closeStream(stream);
        return;
    }
    const Request& request = std::get<Request>(received);
    Uri uri = requestUri(request.uri);
    std::optional<FormParams> params;
    if (!request.body.empty()) params = decodeForm(request.body);
    std::optional<std::string> cookie = firstValue(request.headers, "Cookie");
    std::optional<std::string> sessionKey = sessionKeyFromCookie(cookie);
    bool login = uri.path == "/login.php" && params;
    SessionFacts facts = sessionFacts(*server.sessions, login, params, sessionKey);
    std::vector<ServerSessionType> dropped;
    ServerSessionType entry = sessionEntry(server, {sessionKey, facts.serverUrl}, dropped);
    dropped.clear();  // their threads end now, not once this request is answered
    bool chat = isChatPath(uri.path);

    auto reply = std::make_shared<BlockingCell<Reply>>();
    if (std::optional<Uri> serverUri = Uri::parseAbsolute(facts.serverUrl)) {
        std::shared_ptr<Database> sessions = server.sessions;
        ConnectionType connection{
            cookie,
            outgoingUserAgent(request.headers),
            *serverUri,
            chat ? entry.chatConnection : entry.pageConnection,
            facts.character,
            facts.ascension,
            [sessions](const std::string& key, const Uri& base, const std::string& name, int64_t ascension) {
                recordSession(*sessions, key, base, name, ascension);
            },
        };
        RequestContext context{connection, entry.sessionData, server.logQueue, server.emptyListCell};
        (chat ? server.chatQueue : server.pageQueue)->push(RequestJob{uri, params, context, reply});
    } else {
        reply->put(std::make_exception_ptr(
            std::runtime_error("the game server base URL is not an absolute URI: " + printValue(facts.serverUrl))));
    }
    sendresponse(stream, answerFor(request.method, waitForAnswer(reply)));
    closeStream(stream);
}

}  // namespace quelvane
