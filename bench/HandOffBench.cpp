// One hand-off between two threads through one-slot cells, as the page road makes several per
// page (connection thread to page worker, page worker to connection manager, and back): the time
// is that of a round trip, two hand-offs.
#include <thread>

#include <benchmark/benchmark.h>

#include "Cells.h"

namespace quelvane {
namespace {

void threadHandOffRoundTrip(benchmark::State& state) {
    BlockingCell<int> there;
    BlockingCell<int> back;
    std::thread echo([&] {
        for (int value = there.take(); value >= 0; value = there.take()) back.put(value);
    });
    for (auto _ : state) {
        there.put(1);
        benchmark::DoNotOptimize(back.take());
    }
    there.put(-1);
    echo.join();
}

BENCHMARK(threadHandOffRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quelvane
