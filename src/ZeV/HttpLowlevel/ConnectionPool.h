// The connection pool behind the connection managers: connections opened in advance, the
// sweeper that closes old ones, and the worker that runs a session's jobs on them. Not for other
// modules, which use connmanager and pipecall.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Cells.h"
#include "ZeV/HttpLowlevel.h"

namespace quelvane {

// The clock of the pool's age check and of the sweeper; settable for tests (empty: the system
// clock).
TimePoint poolNow();
void setPoolClock(std::function<TimePoint()> clock);

// A connection being opened in the background.
class OpeningOutcome;
struct PendingConnection {
    TimePoint started;
    std::shared_ptr<OpeningOutcome> outcome;
};
using Pool = std::vector<PendingConnection>;  // oldest first

// Host lookup and connect to the server base URL's host and port (80 by default, 443 for https),
// with the TLS handshake for https, within timeLimits.serverConnect.
Connection openTCPConnection(const std::string& serverUrl);
// Starts the opening on a thread of its own and returns at once.
PendingConnection openPendingConnection(const std::string& serverUrl);
// Tops the pool up to 5 entries.
void fillPool(Pool& pool, const std::string& serverUrl);
// The first usable connection of the pool (entries older than 60 s and connections the server
// closed are discarded; the manager tops the pool up once the job is done); a failed opening prints "connection error:
// " and the next is tried, 5 failures in all. Waiting for an opening past the deadline raises its failure.
Connection takeConnection(BlockingCell<Pool>& poolCell, const std::string& serverUrl,
                          const std::optional<Deadline>& deadline = std::nullopt);
// Closes the sockets of every manager's pool entries older than 60 s; the process-wide sweeper
// runs it every 10 s.
void sweepPools();

using JobOutcome = std::variant<PooledResult, std::exception_ptr>;
struct Job {
    Uri uri;
    Request request;
    std::optional<Deadline> deadline;  // the caller's, carried to the worker that reads the answer
    std::function<void(JobOutcome)> reply;
};

// What a ConnectionManagerHandle holds: the queue of jobs, the pool, and the worker thread that
// takes each job in turn to a connection of the pool.
class ConnectionManager {
public:
    explicit ConnectionManager(std::string serverUrl);
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;
    ~ConnectionManager();

    void enqueue(Job job);

private:
    void connworker();

    std::string serverUrl_;
    Queue<std::optional<Job>> connchan_;  // nothing: stop
    std::shared_ptr<BlockingCell<Pool>> connpool_;
    std::thread worker_;
};

}  // namespace quelvane
