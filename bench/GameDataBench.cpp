// One call of a game data host function on data files of realistic size: each reads and parses
// its file and builds its table; the item lookup runs on a session's loaded item table. And the
// data update of a page request when there is nothing to download.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Lua/ScriptHost.h"
#include "Platform.h"
#include "support/Scoped.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

std::string words(std::size_t n, std::size_t seed) {
    static const std::vector<std::string> vocabulary = {"gain",  "meat", "lose",    "some",    "hit points",
                                                        "fight", "a",    "monster", "skip",    "adventure",
                                                        "get",   "an",   "item",    "nothing", "happens"};
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += (i ? " " : "") + vocabulary[(seed * 7 + i * 3) % vocabulary.size()];
    return text;
}

// 1,000 choices of three or four spoilers.
std::string choiceSpoilersFile() {
    std::vector<DataRecord> records;
    for (std::size_t choice = 1; choice <= 1000; ++choice) {
        std::vector<std::string> spoilers;
        for (std::size_t i = 0; i < 3 + choice % 2; ++i) spoilers.push_back(words(4 + i, choice + i));
        records.push_back({{"choice number", std::to_string(choice)}, {"spoilers", printValue(spoilers)}});
    }
    return printValue(records);
}

// 500 groups of 5 items: 2,500 items, about a quarter of the game's.
std::string pulverizeGroupsFile() {
    std::vector<PulverizeGroup> groups;
    for (std::int64_t group = 1; group <= 500; ++group) {
        std::vector<std::int64_t> items;
        for (std::int64_t i = 0; i < 5; ++i) items.push_back(group * 5 + i);
        groups.emplace_back(words(2, static_cast<std::size_t>(group)), items);
    }
    return printValue(groups);
}

// 1,000 monsters.
std::string faxbotMonsterlistFile() {
    std::vector<DataRecord> monsters;
    for (std::size_t m = 1; m <= 1000; ++m) {
        const std::string name = words(3, m) + " " + std::to_string(m);
        monsters.push_back({{"name", name},
                            {"command", "monster" + std::to_string(m)},
                            {"category", words(1, m)},
                            {"description", name}});
    }
    return printValue(monsters);
}

// 10,000 items, a third with fullness, a tenth with spleen.
std::string itemsFile() {
    std::vector<DataRecord> items;
    for (std::size_t id = 1; id <= 10000; ++id) {
        DataRecord& item = items.emplace_back(
            DataRecord{{"name", words(3, id) + " " + std::to_string(id)}, {"id", std::to_string(id)}});
        if (id % 3 == 0) item.emplace_back("fullness", std::to_string(id % 6 + 1));
        if (id % 10 == 0) item.emplace_back("spleen", std::to_string(id % 4 + 1));
    }
    return printValue(items);
}

// A working directory with the data files, an interpreter state, and a request whose log lines
// are dropped unwritten.
class GameDataBench {
public:
    GameDataBench() {
        std::filesystem::create_directories("cache/data");
        for (const auto& [name, text] : {std::pair<std::string, std::string>("choice-spoilers", choiceSpoilersFile()),
                                         {"pulverize-groups", pulverizeGroupsFile()},
                                         {"faxbot-monsterlist", faxbotMonsterlistFile()},
                                         {"items", itemsFile()}})
            writeExactFileViaTemp("cache/data/" + name, "cache/data", text);
        ref.logQueue = std::make_shared<LogQueue>();
        ref.sessionData.itemDataCell = std::make_shared<Cell<std::shared_ptr<const ItemTable>>>();
        lua.openlibs();
    }

    // One call with the arguments already pushed; its results are dropped.
    template <class HostFunction>
    void call(HostFunction function) {
        benchmark::DoNotOptimize(function(ref, lua));
        lua.pop(lua.gettop());
        while (ref.logQueue->tryPop()) {
        }
    }

    RefType ref;
    LuaState lua;

private:
    TempDir dir_;
    ScopedCwd cwd_{dir_.path()};
};

void dataFileCall(benchmark::State& state, int (*function)(const RefType&, LuaStateRef)) {
    GameDataBench bench;
    for (auto _ : state) bench.call(function);
}

BENCHMARK_CAPTURE(dataFileCall, get_fallback_choicespoilers, luaGetFallbackChoicespoilers)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dataFileCall, get_pulverize_groups, luaGetPulverizeGroups)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dataFileCall, get_faxbot_monsterlist, luaGetFaxbotMonsterlist)->Unit(benchmark::kMillisecond);

void itemByName(benchmark::State& state) {
    GameDataBench bench;
    const std::string name = words(3, 4321) + " 4321";
    bench.lua.pushstring(name);
    bench.call(luaGetItemDataByName);  // loads the session's item table
    for (auto _ : state) {
        bench.lua.pushstring(name);
        bench.call(luaGetItemDataByName);
    }
}
BENCHMARK(itemByName)->Unit(benchmark::kMicrosecond);

// The update every page request starts, on files updated an hour ago: it reads its marker and
// leaves.
void freshDataUpdate(benchmark::State& state) {
    GameDataBench bench;
    writeExactFileViaTemp(
        "cache/data/last_update", "cache/data",
        "(" + printValue(clientNameVersion()) + "," + printUtcTime(Clock::now() - std::chrono::hours(1)) + ")");
    for (auto _ : state) updateDataFiles();
}
BENCHMARK(freshDataUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelvane
