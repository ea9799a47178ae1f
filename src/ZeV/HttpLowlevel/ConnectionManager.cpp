// The connection manager of a game server: a pool of connections opened ahead on other threads,
// the sweeper that closes old ones, and the worker that runs a session's requests in order.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "Threads.h"
#include "ZeV/HttpLowlevel/ConnectionPool.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

// Filled exactly once by the opening thread. A discarded entry's connection is closed when the
// last owner (the pool or the still running opening thread) lets it go.
class OpeningOutcome {
public:
    void fill(std::variant<Connection, std::exception_ptr> outcome) {
        {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(outcome));
        }
        // Notified after the lock is released, so that the woken thread need not wait for the
        // mutex again.
        filled_.notify_all();
    }

    // Waits for the opening, no longer than the deadline: past it raises its failure.
    void await(const std::optional<Deadline>& deadline) {
        std::unique_lock lock(mutex_);
        auto filled = [&] { return value_.has_value(); };
        if (!deadline)
            filled_.wait(lock, filled);
        else if (!filled_.wait_until(lock, deadline->at, filled))
            http::raiseTimedOut(deadline->what);
    }

    // Waits for the opening; gives its connection or raises its error.
    Connection take() {
        await(std::nullopt);
        std::lock_guard lock(mutex_);
        if (auto* error = std::get_if<std::exception_ptr>(&*value_)) std::rethrow_exception(*error);
        return std::move(std::get<Connection>(*value_));
    }

    // Without waiting: the opening gave a connection that is closed by now.
    bool openedButClosed() {
        // An opening that is still running or has failed gives false here, so takeConnection may
        // choose it and then learns the result from take().
        std::lock_guard lock(mutex_);
        auto* connection = value_ ? std::get_if<Connection>(&*value_) : nullptr;
        return connection && connection->peerClosed();
    }

    // The manager that wanted it is gone: an opening not yet begun is not begun.
    void abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }

    void closeIfOpened() {
        std::lock_guard lock(mutex_);
        if (auto* connection = value_ ? std::get_if<Connection>(&*value_) : nullptr) connection->close();
    }

private:
    std::mutex mutex_;
    std::condition_variable filled_;
    std::optional<std::variant<Connection, std::exception_ptr>> value_;
    std::atomic<bool> abandoned_{false};
};

namespace {

constexpr size_t poolSize = 5;
constexpr auto maxAge = std::chrono::seconds(60);
constexpr int maxAttempts = 5;  // failed openings per job
constexpr auto sweepInterval = std::chrono::seconds(10);

// The clock of the pools, which a test may set; never destroyed, since connection threads still
// read it while the process exits.
struct PoolClock {
    std::mutex mutex;
    std::function<TimePoint()> override;
};

PoolClock& poolClock() {
    static NoDestructor<PoolClock> clock;
    return *clock;
}

// The comparison is strict: an entry exactly 60 s old still counts as usable.
bool aged(const PendingConnection& entry, TimePoint now) { return now - entry.started > maxAge; }

// Closes the sockets of old pool entries, so that an idle session holds no sockets; the entries
// stay until their manager next looks at them.
class Sweeper {
public:
    // Never destroyed: its thread sweeps on while the process exits, as the pools' users do.
    static Sweeper& instance() {
        static NoDestructor<Sweeper> sweeper;
        return *sweeper;
    }

    void add(std::weak_ptr<BlockingCell<Pool>> pool) {
        std::lock_guard lock(mutex_);
        pools_.push_back(std::move(pool));
    }

    void sweep() {
        std::vector<std::shared_ptr<BlockingCell<Pool>>> live;
        {
            // The lock covers only the copying of the list. The strong pointers in live keep each
            // pool in existence through the loop below, even if its manager is destroyed
            // meanwhile.
            std::lock_guard lock(mutex_);
            std::erase_if(pools_, [](const auto& pool) { return pool.expired(); });
            for (const auto& pool : pools_)
                if (auto held = pool.lock()) live.push_back(std::move(held));
        }
        for (const auto& pool : live)
            pool->modify([](Pool& entries) {
                TimePoint now = poolNow();
                // The entry stays in the pool with its connection closed. takeConnection discards
                // it later by the same age test.
                for (const PendingConnection& entry : entries)
                    if (aged(entry, now)) entry.outcome->closeIfOpened();
            });
    }

private:
    friend class NoDestructor<Sweeper>;
    Sweeper() : thread_([this](std::stop_token stop) { run(stop); }) {}

    void run(std::stop_token stop) {
        nameThisThread("pool sweeper");
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate's value: false after 10 s, which leads to a sweep, and
        // true once a stop is requested, which ends the loop. A stop request also wakes the wait
        // early.
        while (!wake_.wait_for(lock, stop, sweepInterval, [&] { return stop.stop_requested(); })) {
            // sweep() locks mutex_ itself, and the mutex is not recursive, so holding it here
            // would deadlock.
            lock.unlock();
            try {
                sweep();
            } catch (const std::exception& e) {
                printLine("pool sweeper error: " + std::string(e.what()));
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::weak_ptr<BlockingCell<Pool>>> pools_;
    // Being last also means being destroyed first: the jthread asks for a stop and joins while the
    // mutex and the list still exist.
    std::jthread thread_;  // last, so that it starts after the members it uses
};

// Does nothing when the variable is unset. Text that is no whole number raises an error, which
// connworker passes on as the outcome of the job; zero or a negative number prints the line but
// does not sleep.
void applyFakeLatency() {
    std::optional<std::string> value = lookupEnvVar("QUELVANE_FAKE_LATENCY");
    if (!value) return;
    std::optional<int64_t> ms = maybeRead<int64_t>(*value);
    if (!ms) throw std::runtime_error("QUELVANE_FAKE_LATENCY is not a whole number: " + printValue(*value));
    printLine("TESTING: Adding fake network latency (" + std::to_string(*ms) + " ms).");
    if (*ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

}  // namespace

TimePoint poolNow() {
    PoolClock& clock = poolClock();
    std::lock_guard lock(clock.mutex);
    return clock.override ? clock.override() : Clock::now();
}

void setPoolClock(std::function<TimePoint()> clock) {
    PoolClock& hook = poolClock();
    std::lock_guard lock(hook.mutex);
    hook.override = std::move(clock);
}

Connection openTCPConnection(const std::string& serverUrl) {
    std::optional<Uri> uri = Uri::parseAbsolute(serverUrl);
    if (!uri || !uri->authority)
        throw std::runtime_error("openTCPConnection: not an absolute URL with a host: " + printValue(serverUrl));
    return http::connectTo(*uri);
}

PendingConnection openPendingConnection(const std::string& serverUrl) {
    auto outcome = std::make_shared<OpeningOutcome>();
    PendingConnection pending{poolNow(), outcome};
    startTask([outcome, serverUrl] {
        try {
            if (outcome->abandoned()) throw std::runtime_error("the connection manager has ended");
            outcome->fill(openTCPConnection(serverUrl));
        } catch (const std::exception&) {
            outcome->fill(std::current_exception());
        }
    });
    return pending;
}

void fillPool(Pool& pool, const std::string& serverUrl) {
    while (pool.size() < poolSize) pool.push_back(openPendingConnection(serverUrl));
}

Connection takeConnection(BlockingCell<Pool>& poolCell, const std::string& serverUrl,
                          const std::optional<Deadline>& deadline) {
    for (int attempts = 0;;) {
        http::checkDeadline(deadline);  // a connection of the pool is not spent on a job out of time
        PendingConnection taken = poolCell.modify([&](Pool& pool) {
            std::optional<PendingConnection> usable;
            size_t looked = 0;
            while (looked < pool.size() && !usable) {
                const PendingConnection& entry = pool[looked++];
                if (!aged(entry, poolNow()) && !entry.outcome->openedButClosed()) usable = entry;
            }
            pool.erase(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(looked));
            if (!usable) usable = openPendingConnection(serverUrl);
            return *usable;
        });
        taken.outcome->await(deadline);
        try {
            return taken.outcome->take();
        } catch (const std::exception& e) {
            printLine("connection error: " + std::string(e.what()));
            if (++attempts == maxAttempts) throw;
        }
    }
}

void sweepPools() { Sweeper::instance().sweep(); }

ConnectionManager::ConnectionManager(std::string serverUrl) : serverUrl_(std::move(serverUrl)) {
    Pool pool;
    fillPool(pool, serverUrl_);
    connpool_ = std::make_shared<BlockingCell<Pool>>(std::move(pool));
    Sweeper::instance().add(connpool_);
    // Started last, since connworker uses the URL, the queue and the pool.
    worker_ = std::thread(&ConnectionManager::connworker, this);
}

ConnectionManager::~ConnectionManager() {
    connchan_.push(std::nullopt);
    worker_.join();
    // Openings whose task has not begun yet open nothing: a dropped session entry leaves behind
    // only those already connecting, each ending within the connect limit.
    connpool_->modify([](Pool& pool) {
        for (const PendingConnection& entry : pool) entry.outcome->abandon();
    });
}

void ConnectionManager::enqueue(Job job) { connchan_.push(std::move(job)); }

void ConnectionManager::connworker() {
    nameThisThread("game requests");
    for (;;) {
        try {
            std::optional<Job> job = connchan_.pop();
            if (!job) return;
            JobOutcome outcome;
            try {
                Connection connection = takeConnection(*connpool_, serverUrl_, job->deadline);
                PooledResult result =
                    pooledExchange(connection, PreparedRequest{job->uri, job->request}, job->deadline);
                applyFakeLatency();
                connection.close();
                outcome = std::move(result);
            } catch (const std::exception&) {
                outcome = std::current_exception();
            }
            job->reply(std::move(outcome));
            // Topped up once the job is done, not while it holds its connection: the worker runs
            // one job at a time, so a manager never holds more than its five.
            connpool_->modify([&](Pool& pool) { fillPool(pool, serverUrl_); });
        } catch (const std::exception& e) {
            printLine("connchan error: " + std::string(e.what()));
        }
    }
}

ConnectionManagerHandle connmanager(const std::string& serverUrl) {
    return std::make_shared<ConnectionManager>(serverUrl);
}

PooledResult pipecall(const ConnectionManagerHandle& manager, const PreparedRequest& prepared,
                      const std::optional<Deadline>& deadline) {
    auto reply = std::make_shared<BlockingCell<JobOutcome>>();
    manager->enqueue(
        Job{prepared.uri, prepared.request, deadline, [reply](JobOutcome outcome) { reply->put(std::move(outcome)); }});
    // A job left behind at its deadline fails at once when the worker comes to it.
    std::optional<JobOutcome> taken = deadline ? reply->takeUntil(deadline->at) : reply->take();
    if (!taken) http::raiseTimedOut(deadline->what);
    JobOutcome& outcome = *taken;
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    return std::get<PooledResult>(std::move(outcome));
}

}  // namespace quelvane
