// A working directory for script runs: the test chdirs into a fresh directory (and back to the
// old one afterwards, since all tests share the process), with the data directory inside it and
// a RefType whose state cell, log queue and item cell are the test's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Lua/ScriptHost.h"
#include "support/EnvVar.h"
#include "support/Scoped.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {

class ScriptHostTest : public ::testing::Test {
protected:
    ScriptHostTest() {
        std::filesystem::create_directories("scripts");
        std::filesystem::create_directories("cache/data");
        ref.stateCell = std::make_shared<StateCell>();
        ref.logQueue = std::make_shared<LogQueue>();
        ref.sessionData.itemDataCell = std::make_shared<Cell<std::shared_ptr<const ItemTable>>>();
        ref.connection.characterName = "Tester";
    }
    static void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // The test script "scripts/test.lua".
    static constexpr const char* testScript = "scripts/test.lua";

    // Runs `code` as the test script of the kind, with a "params" global and `globals` after it.
    ScriptOutcome<ScriptResults> run(const std::string& code, const std::string& kind = "automate",
                                     const ScriptGlobals& globals = {}) {
        writeFile(testScript, code);
        ScriptGlobals all = {{"params", "[]"}};
        all.insert(all.end(), globals.begin(), globals.end());
        return run_lua_code(kind, testScript, ref, all);
    }

    // The single text a run gave, or a description of what it gave instead.
    std::string runText(const std::string& code, const std::string& kind = "automate") {
        return describe(run(code, kind));
    }

    static std::string describe(const ScriptOutcome<ScriptResults>& outcome) {
        if (const auto* failure = std::get_if<ScriptFailure>(&outcome)) return "failure: " + failure->message;
        const ScriptResults& results = std::get<ScriptResults>(outcome);
        if (results.size() == 1 && results[0]) return *results[0];
        return "results: " + printValue(results);
    }

    // The lines the queued log actions wrote into "lua-log.txt" so far.
    std::string luaLog() {
        while (std::optional<LogAction> action = ref.logQueue->tryPop()) (*action)();
        return slurp("lua-log.txt");
    }

    RefType ref;

private:
    TempDir dir_;
    ScopedCwd cwd_{dir_.path()};
    ScopedEnv dataDir_{"QUELVANE_DIRECTORY", dir_.file("data")};
};

// The labels of Lua-log lines, without their durations.
inline std::vector<std::string> labelsOf(const std::string& log) {
    std::vector<std::string> labels;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        labels.push_back(line.substr(line.find("] ") + 2));
        start = end + 1;
    }
    return labels;
}

// Standard output of the action.
template <class Action>
std::string stdoutOf(Action&& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace quelvane
