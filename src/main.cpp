// The program's entry: start-up lines, the port, and the proxy server with its two handlers.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "HardcodedGameStuff.h"
#include "Lua.h"
#include "Platform.h"
#include "proxy.h"
#include "QuelvaneServer.h"

#ifdef QUELVANE_THREAD_CHECKED  // defined by the build for the thread checker
#include <sanitizer/common_interface_defs.h>
#endif

using namespace quelvane;

namespace {

// Only in a build for the thread checker: its symbolizer, a process of its own, is otherwise
// started at the first report, and a process that has run out of threads cannot start it; its
// reports would then have no names, and those it is told to ignore would end the process.
void startThreadCheckerSymbolizer() {
#ifdef QUELVANE_THREAD_CHECKED
    char name[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", name, sizeof name);
#endif
}

uint16_t portSetting() {
    std::optional<std::string> text = lookupEnvVar("QUELVANE_PORT");
    if (!text) return 18481;
    std::optional<int64_t> port = maybeRead<int64_t>(*text);
    if (!port) throw std::runtime_error("QUELVANE_PORT is not a whole number: " + printValue(*text));
    return static_cast<uint16_t>(static_cast<uint64_t>(*port) % 65536);
}

void runMain() {
    if (!std::filesystem::exists("scripts/process-page.lua")) {
        printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
        printLine("         Did you unzip the files correctly?");
    } else {
        printLine("Starting...");
    }
    try {
        (void)scriptMemoryLimit();  // every page's scripts need it
        runproxyserver(handlereq, handlechat, portSetting, updateDataFiles);
    } catch (const std::exception& e) {
        printLine("mainError: " + std::string(e.what()));
    }
    printLine("Done! (main finished)");
}

}  // namespace

int main() {
    startThreadCheckerSymbolizer();
    try {
        platformMain(runMain);
    } catch (const std::exception& e) {
        printLine("mainError: " + std::string(e.what()));
    }
    // Detached threads are still running; end without waiting for them. The server only returns
    // by failing, so this is a failed start.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}
