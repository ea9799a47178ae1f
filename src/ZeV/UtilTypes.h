// The records every subsystem passes around, and the exception types shared by all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Cells.h"
#include "ZeV/Util/Uri.h"

namespace quelvane {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// When the game-server reads that share it must have ended; `what` names what did not end in
// time. Held by value, so it goes with a request to the thread that reads its answer.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::string what;
};

// The one that comes first; an absent one never does.
inline Deadline earlier(const std::optional<Deadline>& first, Deadline second) {
    return first && first->at <= second.at ? *first : std::move(second);
}

// Decoded form parameters in their order, duplicates kept.
using FormParams = std::vector<std::pair<std::string, std::string>>;
using StringMap = std::map<std::string, std::string>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One stateset: a text map that the copies of a state share until one of them changes it, so
// that a state, however large, copies in constant time.
class Stateset {
public:
    Stateset() = default;
    Stateset(StringMap map) : map_(std::make_shared<StringMap>(std::move(map))) {}
    Stateset(std::initializer_list<StringMap::value_type> entries) : Stateset(StringMap(entries)) {}

    const StringMap& map() const { return map_ ? *map_ : noEntries(); }
    operator const StringMap&() const { return map(); }
    StringMap::const_iterator find(const std::string& key) const { return map().find(key); }
    StringMap::const_iterator begin() const { return map().begin(); }
    StringMap::const_iterator end() const { return map().end(); }
    const std::string& at(const std::string& key) const { return map().at(key); }
    bool contains(const std::string& key) const { return map().contains(key); }
    bool empty() const { return map().empty(); }
    size_t size() const { return map().size(); }

    // The map to change, this stateset's alone: copied first when another copy shares it.
    StringMap& edit() {
        if (!map_ || map_.use_count() > 1) map_ = std::make_shared<StringMap>(map());
        return *map_;
    }

    // Whether both are the same map, not only equal ones: so one that no copy has changed since.
    bool sameAs(const Stateset& other) const { return map_ == other.map_; }
    bool operator==(const Stateset& other) const { return sameAs(other) || map() == other.map(); }

private:
    static const StringMap& noEntries() {
        static const auto& none = *new const StringMap;  // never destroyed: detached threads read it at the exit
        return none;
    }

    std::shared_ptr<StringMap> map_;  // none for the empty map
};

// The character state of a request: five statesets, in this order.
struct StateSets {
    Stateset request;
    Stateset session;
    Stateset character;
    Stateset ascension;
    Stateset day;

    bool operator==(const StateSets&) const = default;
};

using StateCell = Cell<std::optional<StateSets>>;

// A write for the text logs; the log writer thread runs them in queue order.
using LogAction = std::function<void()>;
using LogQueue = Queue<LogAction>;

// Completed by the modules that own them.
class ConnectionManager;  // a session's pooled game-server connections
class Database;           // an open SQLite database
struct ItemTable;         // the parsed item data
using ConnectionManagerHandle = std::shared_ptr<ConnectionManager>;

// A fetched page: its text, the final URI after redirects, and the answer's header pairs.
struct FetchResult {
    std::string pageText;
    Uri finalUri;
    HeaderPairs headers;
};

// A page as the browser is to get it; `failed` when process-page.lua failed, in which case the
// text is the unprocessed page with the error box.
struct ProcessedPage {
    std::string pageText;
    Uri finalUri;
    bool failed = false;
};

struct RefType;
using DbAction = std::function<void(Database&)>;
using PageFetch = std::function<FetchResult(const RefType&, const Uri&, const std::optional<FormParams>&)>;
using ProcessedFetch = std::function<ProcessedPage(const RefType&, const Uri&, const std::optional<FormParams>&)>;
using StatusAction = std::function<std::string()>;

struct ConnectionType {
    std::optional<std::string> cookieHeader;
    std::string userAgent;
    Uri serverUri;
    ConnectionManagerHandle serverConnection;
    std::optional<std::string> characterName;
    std::optional<int64_t> sessionAscension;
    std::function<void(const std::string& sessionKey, const Uri& serverUri, const std::string& characterName,
                       int64_t ascension)>
        registerSession;
};

// The api.php status cache: the inner cell is always full, holding the text once requested.
using StatusCell = BlockingCell<std::optional<std::string>>;

struct SessionDataType {
    std::shared_ptr<Cell<std::shared_ptr<StatusCell>>> statusCacheCell;
    std::shared_ptr<Cell<std::optional<TimePoint>>> lastFetchTime;
    std::shared_ptr<Cell<std::shared_ptr<const ItemTable>>> itemDataCell;  // null until first used
    std::function<void(const RefType&, DbAction)> withLogDb;
    std::function<void(const RefType&, DbAction)> withStateDb;
};

struct ServerSessionType {
    ConnectionManagerHandle chatConnection;
    ConnectionManagerHandle pageConnection;
    SessionDataType sessionData;
};

// The context of one browser request; every field is owned, so it can be copied into threads.
struct RefType {
    ProcessedFetch processedFetch;
    PageFetch pageFetch;
    PageFetch plainFetch;
    std::function<std::string(const RefType&)> getStatus;
    std::function<StatusAction(const RefType&)> statusAction;
    std::function<void(const RefType&)> prefetchStatus;
    ConnectionType connection;
    std::shared_ptr<StateCell> stateCell;
    SessionDataType sessionData;
    std::shared_ptr<LogQueue> logQueue;
    std::shared_ptr<BlockingCell<std::vector<std::string>>> emptyListCell;
    // When set, the game-server reads made through this record end by then: the reads of one
    // step that share a deadline (the page handler's before its road, a settings exchange).
    std::optional<Deadline> readDeadline;
};

// One page load for the page-load log.
struct LogItem {
    TimePoint time;
    std::string statusbefore;
    std::string statusafter;
    std::optional<StateSets> statebefore;
    std::optional<StateSets> stateafter;
    std::string sessionid;
    Uri requestedurl;
    std::optional<FormParams> parameters;
    Uri retrievedurl;
    std::string pagetext;
};

// An error the user is meant to read; shown as "user error (" + message + ")".
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message)
        : std::runtime_error("user error (" + message + ")"), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// An input/output failure of the user kind (raised by the game-server access); the connection
// thread reports it as an I/O error.
class IoUserError : public UserError {
public:
    using UserError::UserError;
};

// Unexpected game-server answers.
class ConnectionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UrlMismatchException : public ConnectionException {
public:
    UrlMismatchException(std::string requestedPath, Uri finalUri)
        : ConnectionException("Error loading URL: " + requestedPath + ", received: " + finalUri.toString()),
          requestedPath_(std::move(requestedPath)),
          finalUri_(std::move(finalUri)) {}
    const std::string& requestedPath() const { return requestedPath_; }
    const Uri& finalUri() const { return finalUri_; }

private:
    std::string requestedPath_;
    Uri finalUri_;
};

class NotLoggedInException : public ConnectionException {
public:
    NotLoggedInException() : ConnectionException("Not logged in") {}
};

class ApiPageException : public ConnectionException {
public:
    explicit ApiPageException(std::string pageText)
        : ConnectionException("Error loading API, page returned: " + pageText), pageText_(std::move(pageText)) {}
    const std::string& pageText() const { return pageText_; }

private:
    std::string pageText_;
};

}  // namespace quelvane
