// Cells and queues shared between threads: the one-slot blocking cell, the mutable cell, the
// unbounded FIFO queue, and a value computed when first used.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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
