// One run of a script: a fresh state with the standard libraries and the kind's host functions,
// the globals, the chunk run with a traceback, and its return values read as texts.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Logging.h"
#include "Lua/ScriptHost.h"
#include "Platform.h"
#include "Threads.h"
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {
namespace {

std::optional<std::string_view> firstGlobal(const ScriptGlobals& globals, const std::string& name) {
    for (const auto& [global, value] : globals) {
        if (global == name) return value;
    }
    return std::nullopt;
}

std::string startEntryLabel(const std::string& path, const ScriptGlobals& globals) {
    const std::optional<std::string_view> params = firstGlobal(globals, "params");
    if (!params) throw std::runtime_error("run_lua_code: no global \"params\" for " + path);
    const std::optional<std::string_view> text = firstGlobal(globals, "text");
    const std::optional<std::string_view> pagePath = firstGlobal(globals, "path");
    return "run_lua_code:" + path + " [" + printValue(pagePath ? std::optional<std::string>(*pagePath) : std::nullopt) +
           ", param length " + std::to_string(params->size()) +
           (text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]");
}

// A failed entry does not stop the run.
void writeStartEntry(const RefType& ref, const std::string& path, const ScriptGlobals& globals) {
    try {
        lua_log_line(ref, startEntryLabel(path, globals), [] {});
    } catch (const std::exception& e) {
        printLine("run_lua_code error: " + std::string(e.what()));
    }
}

// The failure lines report the stack of a failed run as it always stands: the traceback handler
// and the error value. The binding's protected call and load keep the handler to the call
// itself and hand the error over as a value, so the count is not read from the state.
constexpr int stackAtFailure = 2;

void reportFailure(const std::string& prefix, const std::string& message) {
    printLine(prefix + "!");
    printLine(prefix + ", top = " + std::to_string(stackAtFailure));
    printLine(prefix + ": " + message);
}

ScriptResults chunkResults(LuaStateRef lua) {
    ScriptResults results;
    for (int index = 1; index <= lua.gettop(); ++index) {
        results.push_back(lua.peek<std::string>(index));
    }
    return results;
}

}  // namespace

std::size_t scriptMemoryLimit() {
    const std::optional<std::string> setting = lookupEnvVar("QUELVANE_LUA_MEMORY_MB");
    if (!setting) return std::size_t{1024} << 20;
    constexpr std::size_t largest = SIZE_MAX >> 20;  // whose bytes a size still holds
    const std::optional<int64_t> megabytes = maybeRead<int64_t>(*setting);
    // Digits beyond what a whole number holds are a number all the same, and too large.
    const bool tooLarge = megabytes
                              ? *megabytes > 0 && static_cast<uint64_t>(*megabytes) > largest
                              : !setting->empty() && setting->find_first_not_of("0123456789") == std::string::npos;
    if (tooLarge)
        throw std::runtime_error("QUELVANE_LUA_MEMORY_MB is too large: " + printValue(*setting) + ", at most " +
                                 std::to_string(largest));
    if (!megabytes || *megabytes <= 0)
        throw std::runtime_error("QUELVANE_LUA_MEMORY_MB is not a whole number above 0: " + printValue(*setting));
    return static_cast<std::size_t>(*megabytes) << 20;
}

namespace {

// Interpreter states with the standard libraries open, made ahead on a task thread, so that a
// run does not wait for the opening (the larger part of a fresh state's cost). Each is handed to
// one run only, which closes it; a run that finds none ready (or only ones made under another
// memory limit) makes its own as before.
class ReadyStates {
public:
    std::unique_ptr<LuaState> take(std::size_t memoryLimit) {
        std::unique_ptr<LuaState> state;
        std::vector<std::unique_ptr<LuaState>> dropped;  // closed once the lock is let go
        {
            std::lock_guard lock(mutex_);
            if (memoryLimit != limit_) {
                dropped.swap(ready_);
                limit_ = memoryLimit;
            } else if (!ready_.empty()) {
                state = std::move(ready_.back());
                ready_.pop_back();
            }
            if (making_) return state;
            making_ = true;
        }
        try {
            startTask([this] { makeUntilFull(); });
        } catch (const std::exception&) {
            std::lock_guard lock(mutex_);
            making_ = false;  // no thread to make them: runs make their own
        }
        return state;
    }

private:
    static constexpr size_t kept = 4;  // a page's runs

    void makeUntilFull() {
        std::unique_lock lock(mutex_);
        while (ready_.size() < kept) {
            const std::size_t limit = limit_;
            lock.unlock();
            std::unique_ptr<LuaState> state;
            try {
                state = std::make_unique<LuaState>(limit);
                state->openlibs();
            } catch (const std::exception&) {
                // out of memory at the libraries: the run that needs a state meets it itself
                state.reset();
            }
            lock.lock();
            if (!state) break;
            if (limit == limit_) ready_.push_back(std::move(state));
        }
        making_ = false;
    }

    std::mutex mutex_;
    std::size_t limit_ = 0;
    std::vector<std::unique_ptr<LuaState>> ready_;
    bool making_ = false;
};

// Never destroyed: task threads may still make states while the process exits.
ReadyStates& readyStates() {
    static NoDestructor<ReadyStates> states;
    return *states;
}

}  // namespace

ScriptOutcome<ScriptResults> run_lua_code(const std::string& kind, const std::string& path, const RefType& ref,
                                          const ScriptGlobals& globals) {
    const ScriptKind scriptKind = scriptKindNamed(kind);
    writeStartEntry(ref, path, globals);
    const std::string code = readWholeFile(path);

    const std::size_t memoryLimit = scriptMemoryLimit();
    std::unique_ptr<LuaState> ready = readyStates().take(memoryLimit);
    const bool opened = ready != nullptr;
    if (!ready) ready = std::make_unique<LuaState>(memoryLimit);
    LuaState& lua = *ready;
    // A Lua error outside the protected run (the libraries out of memory, a finaliser raising
    // while the results are read) is the script's failure like any other.
    try {
        if (!opened) lua.openlibs();
        const auto runRef = std::make_shared<const RefType>(ref);
        registerHostFunctions(lua, runRef, scriptKind);
        for (const auto& [name, value] : globals) {
            lua.pushstring(value);
            lua.setglobal(name);
        }
        registerDebugPrint(lua, runRef);

        // Lua names a chunk loaded from a text after its first line, which its messages then show.
        if (auto failure = lua.load(code, code)) {
            reportFailure("luaload error", failure->message);
            return ScriptFailure{
                "error " + std::to_string(failure->status) + " loading code (" + path + "):\n" + failure->message, ""};
        }
        if (auto failure = lua.callWithTraceback(0, multret)) {
            reportFailure("lua error", failure->message);
            printLine("traceback: " + failure->traceback);
            return ScriptFailure{"error running code (" + path + "):\n" + failure->message, failure->traceback};
        }
        return chunkResults(lua);
    } catch (const LuaError& e) {
        reportFailure("lua error", e.what());
        return ScriptFailure{"error running code (" + path + "):\n" + e.what(), ""};
    }
}

void registerLuaFunction(const RunRef& ref, LuaStateRef lua, const std::string& name, RawHostFunction function) {
    lua.pushRawHostFunction([ref, name, function = std::move(function)](LuaStateRef call) {
        std::string failure;
        try {
            const int results = function(call);
            if (results >= 0) lua_log_line(*ref, "runluafunction " + name, [] {});
            return results;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Raised by the binding once no host code runs any more.
        printLine("lua error: " + failure);
        call.pushstring(failure);
        return -1;
    });
    lua.setglobal(name);
}

}  // namespace quelvane
