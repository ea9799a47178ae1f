// One api.php status request as the page road makes it: over the session's connection manager,
// on a connection it opened in advance, to the stand-in game server.
#include <benchmark/benchmark.h>

#include "support/StandinRef.h"
#include "support/StandinServer.h"
#include "ZeV/Api.h"

namespace quelvane {
namespace {

void statusRequest(benchmark::State& state) {
    StandinServer standin;
    const RefType ref = standinRef(standin, "PHPSESSID=abc123");
    int requests = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(requestApiStatusInventory(ref));
        // The stand-in records every request; forgetting them now and then keeps it as fast.
        if (++requests % 500 == 0) {
            state.PauseTiming();
            standin.reset();
            state.ResumeTiming();
        }
    }
}

BENCHMARK(statusRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelvane
