// Cells and queues shared between threads: the one-slot blocking cell, the mutable cell, the
// unbounded FIFO queue, a budget of units shared out in turn, and a value computed when first
// used.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvane {

// A slot that is empty or full. take waits until full and empties it; put waits until empty and
// fills it; read waits until full and copies; modify takes, runs f on the value and puts it back,
// holding the slot for the whole time (so it doubles as a lock).
template <class T>
class BlockingCell {
public:
    BlockingCell() = default;
    explicit BlockingCell(T value) : value_(std::move(value)) {}
    BlockingCell(const BlockingCell&) = delete;
    BlockingCell& operator=(const BlockingCell&) = delete;

    T take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_.has_value(); });
        T value = std::move(*value_);
        value_.reset();
        changed_.notify_all();
        return value;
    }

    // take, waiting no later than `until`; nothing when the slot is still empty then.
    template <class Time>
    std::optional<T> takeUntil(const Time& until) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, until, [&] { return value_.has_value(); })) return std::nullopt;
        std::optional<T> value = std::move(value_);
        value_.reset();
        changed_.notify_all();
        return value;
    }

    void put(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !value_.has_value(); });
        value_.emplace(std::move(value));
        changed_.notify_all();
    }

    T read() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }

    // Runs f(T&) with the cell held and puts the (changed) value back, also when f throws.
    template <class F>
    auto modify(F&& f) {
        T value = take();
        struct PutBack {
            BlockingCell& cell;
            T& value;
            ~PutBack() { cell.put(std::move(value)); }
        } putBack{*this, value};
        return f(value);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

// A value that any thread may read or replace; every access is one whole value.
template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value by f(old value) under the lock; returns the new value.
    template <class F>
    T update(F&& f) {
        std::lock_guard lock(mutex_);
        value_ = f(value_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Unbounded FIFO queue for any number of producers and consumers; push never blocks.
template <class T>
class Queue {
public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Wakes a consumer only when the items outnumber none of those waiting: a consumer woken
    // for an earlier item, and not yet running, takes the later ones too, so a burst of pushes
    // costs one wake-up rather than one each.
    void push(T item) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            wake = items_.size() <= waiting_;
        }
        if (wake) nonEmpty_.notify_one();
    }

    T pop() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        nonEmpty_.wait(lock, [&] { return !items_.empty(); });
        --waiting_;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable nonEmpty_;
    std::deque<T> items_;
    size_t waiting_ = 0;  // consumers in pop, woken or not
};

// A number of units (connections, bytes) that claims take and give back: a claim waits, in the
// order the claims came, until its units are free, at most for a given time; the units come back
// when the claim goes, or as it shrinks. A claim of none never waits.
class Budget {
    struct Shared {
        explicit Shared(uint64_t units) : free(units) {}
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t free;
        uint64_t nextTicket = 0;
        std::list<uint64_t> waiting;  // the tickets of the waiting claims, in the order they came
    };

public:
    explicit Budget(uint64_t units) : shared_(std::make_shared<Shared>(units)) {}

    class Claim {
    public:
        Claim(Claim&& other) noexcept : shared_(std::move(other.shared_)), units_(std::exchange(other.units_, 0)) {}
        Claim& operator=(Claim&& other) noexcept {
            shrinkTo(0);
            shared_ = std::move(other.shared_);
            units_ = std::exchange(other.units_, 0);
            return *this;
        }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { shrinkTo(0); }

        uint64_t units() const { return units_; }
        // Gives back what is held beyond `units`.
        void shrinkTo(uint64_t units) {
            if (!shared_ || units >= units_) return;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->free += units_ - units;
            }
            units_ = units;
            shared_->changed.notify_all();
        }

    private:
        friend class Budget;
        Claim(std::shared_ptr<Shared> shared, uint64_t units) : shared_(std::move(shared)), units_(units) {}
        std::shared_ptr<Shared> shared_;
        uint64_t units_;
    };

    // Nothing when `wait` passes before the units are free; without a wait it waits as long as
    // it takes.
    std::optional<Claim> claim(uint64_t units, std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        if (units == 0) return Claim(shared_, 0);
        Shared& shared = *shared_;
        const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
        std::unique_lock lock(shared.mutex);
        const uint64_t ticket = shared.nextTicket++;
        const auto place = shared.waiting.insert(shared.waiting.end(), ticket);
        auto ready = [&] { return shared.waiting.front() == ticket && shared.free >= units; };
        bool got = true;
        if (wait)
            got = shared.changed.wait_until(lock, deadline, ready);
        else
            shared.changed.wait(lock, ready);
        shared.waiting.erase(place);
        if (got) shared.free -= units;
        lock.unlock();
        shared.changed.notify_all();  // the next in line is first now, and may fit too
        if (!got) return std::nullopt;
        return Claim(shared_, units);
    }

private:
    std::shared_ptr<Shared> shared_;
};

// A value computed by its function when first asked for; later asks get the same value, or the
// same exception again.
template <class T>
class Lazy {
public:
    explicit Lazy(std::function<T()> compute) : compute_(std::move(compute)) {}

    const T& get() const {
        std::call_once(once_, [&] {
            try {
                value_.emplace(compute_());
            } catch (const std::exception&) {
                error_ = std::current_exception();
            }
        });
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    std::function<T()> compute_;
    mutable std::once_flag once_;
    mutable std::optional<T> value_;
    mutable std::exception_ptr error_;
};

}  // namespace quelvane
