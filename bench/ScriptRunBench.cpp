// One run of each kind of script as a request makes it: a fresh state, the standard libraries,
// the globals and the kind's host functions, the script file read, loaded and run, its results
// checked, the state closed.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "Lua.h"
#include "support/Scoped.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

// Small scripts that read their globals.
const std::string pageScript = "local n = #params + #requestpath + #requestquery + #text\nreturn path .. query .. n\n";
const std::string interceptScript = "return requestpath .. requestquery .. params .. request_type, '/main.php'\n";

const Uri requestUri = mkuri("/inv_use.php?which=3&whichitem=25");
const Uri pageUri = mkuri("http://127.0.0.1/fight.php?ireallymeanit=1");
const FormParams params = {{"which", "3"}, {"whichitem", "25"}};
const std::string pageText = "<html><body>" + std::string(4096, 'x') + "</body></html>";

// A working directory holding one script, and a request whose log lines are dropped unwritten,
// so that no file but the script is touched.
class ScriptBench {
public:
    ScriptBench(const std::string& file, const std::string& code) {
        std::filesystem::create_directory("scripts");
        std::ofstream(file, std::ios::binary) << code;
        ref.stateCell = std::make_shared<StateCell>();
        ref.logQueue = std::make_shared<LogQueue>();
        ref.sessionData.itemDataCell = std::make_shared<Cell<std::shared_ptr<const ItemTable>>>();
    }

    void dropLogLines() {
        while (ref.logQueue->tryPop()) {
        }
    }

    RefType ref;

private:
    TempDir dir_;
    ScopedCwd cwd_{dir_.path()};
};

// Each iteration is one run; a run that fails ends the benchmark with its message.
template <class Run>
void runs(benchmark::State& state, const std::string& file, const std::string& code, Run run) {
    ScriptBench bench(file, code);
    for (auto _ : state) {
        const auto outcome = run(bench.ref);
        if (const auto* failure = std::get_if<ScriptFailure>(&outcome)) {
            state.SkipWithError(failure->message.c_str());
            break;
        }
        benchmark::DoNotOptimize(outcome);
        bench.dropLogLines();
    }
}

using PageRunner = ScriptOutcome<std::string> (*)(const RefType&, const Uri&, const Uri&, const std::string&,
                                                  const FormParams&);

void pageScriptRun(benchmark::State& state, PageRunner runner, const char* file) {
    runs(state, file, pageScript,
         [runner](const RefType& ref) { return runner(ref, requestUri, pageUri, pageText, params); });
}

void interceptScriptRun(benchmark::State& state) {
    runs(state, "scripts/intercept.lua", interceptScript,
         [](const RefType& ref) { return runInterceptScript(ref, requestUri, params, "POST"); });
}

BENCHMARK_CAPTURE(pageScriptRun, process, runProcessScript, "scripts/process-page.lua");
BENCHMARK_CAPTURE(pageScriptRun, printer, runPrinterScript, "scripts/printer.lua");
BENCHMARK_CAPTURE(pageScriptRun, chat, runChatScript, "scripts/chat.lua");
BENCHMARK_CAPTURE(pageScriptRun, automate, runAutomateScript, "scripts/automate.lua");
BENCHMARK(interceptScriptRun);

}  // namespace
}  // namespace quelvane
