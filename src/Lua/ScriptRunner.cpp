// One run of a script: a fresh state with the standard libraries and the kind's host functions,
// the globals, the chunk run with a traceback, and its return values read as texts.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "Logging.h"
#include "Lua/ScriptHost.h"
#include "Platform.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

const std::string* firstGlobal(const ScriptGlobals& globals, const std::string& name) {
    for (const auto& [global, value] : globals) {
        if (global == name) return &value;
    }
    return nullptr;
}

std::string startEntryLabel(const std::string& path, const ScriptGlobals& globals,
                            std::optional<std::string_view> text) {
    const std::string* params = firstGlobal(globals, "params");
    if (!params) throw std::runtime_error("run_lua_code: no global \"params\" for " + path);
    if (const std::string* global = firstGlobal(globals, "text"); global && !text) text = *global;
    const std::string* pagePath = firstGlobal(globals, "path");
    return "run_lua_code:" + path + " [" + printValue(pagePath ? std::optional(*pagePath) : std::nullopt) +
           ", param length " + std::to_string(params->size()) +
           (text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]");
}

// A failed entry does not stop the run.
void writeStartEntry(const RefType& ref, const std::string& path, const ScriptGlobals& globals,
                     std::optional<std::string_view> text) {
    try {
        lua_log_line(ref, startEntryLabel(path, globals, text), [] {});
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

// The memory limit of one run's interpreter: QUELVANE_LUA_MEMORY_MB, 1024 when unset.
std::size_t scriptMemoryLimit() {
    const std::optional<std::string> setting = lookupEnvVar("QUELVANE_LUA_MEMORY_MB");
    if (!setting) return std::size_t{1024} << 20;
    const std::optional<int64_t> megabytes = maybeRead<int64_t>(*setting);
    if (!megabytes || *megabytes <= 0)
        throw std::runtime_error("QUELVANE_LUA_MEMORY_MB is not a whole number above 0: " + printValue(*setting));
    return static_cast<std::size_t>(std::min<int64_t>(*megabytes, int64_t{1} << 40)) << 20;
}

}  // namespace

ScriptOutcome<ScriptResults> run_lua_code(const std::string& kind, const std::string& path, const RefType& ref,
                                          const ScriptGlobals& globals, std::optional<std::string_view> text) {
    const ScriptKind scriptKind = scriptKindNamed(kind);
    writeStartEntry(ref, path, globals, text);
    const std::string code = readWholeFile(path);

    LuaState lua(scriptMemoryLimit());
    // A Lua error outside the protected run (the libraries out of memory, a finaliser raising
    // while the results are read) is the script's failure like any other.
    try {
        lua.openlibs();
        const auto runRef = std::make_shared<const RefType>(ref);
        registerHostFunctions(lua, runRef, scriptKind);
        for (const auto& [name, value] : globals) {
            lua.pushstring(value);
            lua.setglobal(name);
        }
        if (text) {
            lua.pushstring(*text);
            lua.setglobal("text");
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
