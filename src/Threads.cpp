// The task pool behind startTask, whose threads run detached work, and the naming of threads.
#include "Threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

class TaskPool {
public:
    void start(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (free_ > 0) {
                --free_;
                tasks_.push_back(std::move(task));
                handedOut_.notify_one();
                return;
            }
        }
        std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
    }

private:
    void work(std::function<void()> task) {
        nameThisThread(taskThreadName);
        for (;;) {
            task();
            task = nullptr;  // what it holds goes now, not when the next task comes
            std::unique_lock lock(mutex_);
            ++free_;
            if (!handedOut_.wait_for(lock, taskThreadKeepalive, [&] { return !tasks_.empty(); })) {
                --free_;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable handedOut_;
    std::deque<std::function<void()>> tasks_;
    size_t free_ = 0;  // threads waiting for a task, less the tasks waiting for a thread
};

// Never destroyed: its threads may still take tasks while the process exits.
TaskPool& pool() {
    static NoDestructor<TaskPool> tasks;
    return *tasks;
}

}  // namespace

void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

void startTask(std::function<void()> task) { pool().start(std::move(task)); }

}  // namespace quelvane
