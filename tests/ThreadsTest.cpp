#include "Threads.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until all have started end only when none waits for another's thread.
TEST(TaskPool, TasksRunBesideEachOtherWhenAllAreBusy) {
    constexpr int tasks = 8;
    std::latch allStarted(tasks);
    std::vector<std::promise<void>> ended(tasks);
    for (auto& end : ended)
        startTask([&allStarted, &end] {
            allStarted.arrive_and_wait();
            end.set_value();
        });
    for (auto& end : ended) ASSERT_EQ(end.get_future().wait_for(10s), std::future_status::ready);
}

std::set<pid_t> threadIdsOfThisProcess() {
    std::set<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(task.path().filename().string()));
    return ids;
}

// Tasks one after another, each after a short pause, run on threads the process held already
// instead of a new thread each.
TEST(TaskPool, TasksOneAfterAnotherTakeThreadsThatWereThere) {
    auto runOne = [] {
        std::promise<pid_t> ran;
        startTask([&ran] { ran.set_value(::gettid()); });
        const pid_t thread = ran.get_future().get();
        std::this_thread::sleep_for(20ms);  // the thread is back in the pool once its task returned
        return thread;
    };
    (void)runOne();
    const std::set<pid_t> before = threadIdsOfThisProcess();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(before.contains(runOne()));
}

}  // namespace
}  // namespace quelvane
