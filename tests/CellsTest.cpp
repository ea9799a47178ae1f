#include "Cells.h"

#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Eventually.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// Bursts from several producers to several consumers: every item reaches exactly one of them.
TEST(Queue, EveryItemOfBurstsReachesOneConsumer) {
    constexpr int producers = 4, consumers = 3, perProducer = 2000, end = -1;
    Queue<int> queue;
    std::vector<std::future<std::vector<int>>> taken;
    for (int c = 0; c < consumers; ++c)
        taken.push_back(std::async(std::launch::async, [&] {
            std::vector<int> mine;
            for (int item = queue.pop(); item != end; item = queue.pop()) mine.push_back(item);
            return mine;
        }));
    std::vector<std::thread> pushing;
    for (int p = 0; p < producers; ++p)
        pushing.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) queue.push(p * perProducer + i);
        });
    for (std::thread& producer : pushing) producer.join();
    for (int c = 0; c < consumers; ++c) queue.push(end);
    std::vector<int> seen(producers * perProducer, 0);
    for (auto& consumer : taken)
        for (int item : consumer.get()) ++seen[static_cast<size_t>(item)];
    for (size_t item = 0; item < seen.size(); ++item) ASSERT_EQ(seen[item], 1) << "item " << item;
}

// Two items pushed one after the other, while two consumers wait, wake both: each holds on to
// its item until the other has one too.
TEST(Queue, TwoItemsPushedTogetherWakeTwoWaitingConsumers) {
    Queue<int> queue;
    std::latch bothHaveOne(2);
    std::vector<std::future<void>> consumers;
    for (int c = 0; c < 2; ++c)
        consumers.push_back(std::async(std::launch::async, [&] {
            (void)queue.pop();
            bothHaveOne.arrive_and_wait();
        }));
    std::this_thread::sleep_for(50ms);  // both wait in pop by now
    queue.push(1);
    queue.push(2);
    for (auto& consumer : consumers) EXPECT_EQ(consumer.wait_for(10s), std::future_status::ready);
    queue.push(3);  // lets a consumer left asleep go, so that a failure ends the test
}

TEST(Budget, ClaimsTakeWhatIsFreeAndGiveItBackWhenTheyGoOrShrink) {
    Budget budget(10);
    std::optional<Budget::Claim> eight = budget.claim(8, 0ms);
    ASSERT_TRUE(eight);
    EXPECT_FALSE(budget.claim(3, 0ms)) << "2 are free";
    EXPECT_TRUE(budget.claim(2, 0ms));
    EXPECT_TRUE(budget.claim(0, 0ms)) << "a claim of none never waits";
    eight->shrinkTo(5);
    EXPECT_EQ(eight->units(), 5u);
    EXPECT_TRUE(budget.claim(5, 0ms));
    EXPECT_FALSE(budget.claim(6, 0ms));
    eight.reset();
    EXPECT_TRUE(budget.claim(10, 0ms));
}

// While a claim waits, the units that are free go to no later claim, however few it wants; once
// it gives up, the next in line is served.
TEST(Budget, WaitingClaimsAreServedInTheOrderTheyCame) {
    Budget budget(10);
    std::optional<Budget::Claim> held = budget.claim(8);
    auto first = std::async(std::launch::async, [&] { return budget.claim(5, 1s).has_value(); });
    EXPECT_TRUE(eventually([&] { return !budget.claim(1, 0ms); })) << "the first is in line";
    auto second = std::async(std::launch::async, [&] { return budget.claim(2, 10s).has_value(); });
    EXPECT_FALSE(first.get());
    EXPECT_TRUE(second.get());
    held.reset();
    EXPECT_TRUE(budget.claim(10, 0ms));
}

}  // namespace
}  // namespace quelvane
