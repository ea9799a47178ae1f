// Host functions as Lua values: userdata whose metatable's "__call" runs the host code and whose
// "__gc" releases it.
#include <exception>

#include "Scripting/LuaModded/HostFunctionTable.h"

namespace quelvane {
namespace {

using luabinding::hostFunctionsOf;

constexpr const char* hostFunctionMetatable = "HostImportedFunction";

// The block of a host-function userdata. Its size and tag mark the system's own kind: no other
// userdata of the process has both, and a script cannot write into a userdata.
struct HostFunctionCell {
    std::uint64_t tag;
    std::uint64_t id;
};
constexpr std::uint64_t hostFunctionTag = 0x71756c7661686f73;

const HostFunctionCell* hostFunctionCell(lua_State* state, int index) {
    if (lua_type(state, index) != LUA_TUSERDATA || lua_objlen(state, index) != sizeof(HostFunctionCell)) {
        return nullptr;
    }
    const auto* cell = static_cast<const HostFunctionCell*>(lua_touserdata(state, index));
    return cell->tag == hostFunctionTag ? cell : nullptr;
}

int pushNotHostFunction(lua_State* state, const char* method) {
    lua_pushfstring(state, "bad argument #1 to '%s' (host function expected, got %s)", method, luaL_typename(state, 1));
    return -1;
}

// Runs host code; a failure comes back as -1 with its text on top, pushed once the handler has
// ended, so no Lua error is raised while host code is on the way.
int runHostFunction(lua_State* state, const RawHostFunction& function) {
    std::string failure;
    try {
        const int results = function(LuaStateRef(state));
        if (results <= lua_gettop(state)) return results;
        failure = "host function gave more results than it pushed";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    lua_pushlstring(state, failure.data(), failure.size());
    return -1;
}

// The metamethods themselves: they raise the failure that the work left on top, when no host
// code is running any more.
template <int (*work)(lua_State*)>
int hostCallGuard(lua_State* state) {
    const int results = work(state);
    return results < 0 ? lua_error(state) : results;
}

}  // namespace

bool luabinding::hostCodeRuns(lua_State* state) {
    lua_Debug frame;
    if (lua_getstack(state, 0, &frame) == 0) return true;
    if (!lua_checkstack(state, 1)) return true;  // cannot look: the way that never unwinds host code
    lua_getinfo(state, "f", &frame);
    const lua_CFunction running = lua_tocfunction(state, -1);
    lua_pop(state, 1);
    return running == hostCallGuard<hostmethod__call> || running == hostCallGuard<hostmethod__gc> ||
           running == callWrappedHostFunction;
}

void luabinding::raiseError(lua_State* state) {
    if (!hostCodeRuns(state)) lua_error(state);  // does not return
    std::string message = errorText(state, -1);
    lua_pop(state, 1);
    throw LuaError(message);
}

extern "C" int hostmethod__call(lua_State* state) {
    const HostFunctionCell* cell = hostFunctionCell(state, 1);
    if (cell == nullptr) return pushNotHostFunction(state, "__call");
    const auto& live = hostFunctionsOf(state).live;
    const auto found = live.find(cell->id);
    if (found == live.end()) {
        lua_pushliteral(state, "host function called after it was released");
        return -1;
    }
    // Held for the call: the host code may release its own value by calling back into Lua.
    const std::shared_ptr<const RawHostFunction> function = found->second;
    lua_remove(state, 1);
    return runHostFunction(state, *function);
}

extern "C" int hostmethod__gc(lua_State* state) {
    const HostFunctionCell* cell = hostFunctionCell(state, 1);
    if (cell == nullptr) return pushNotHostFunction(state, "__gc");
    hostFunctionsOf(state).live.erase(cell->id);
    return 0;
}

void LuaStateRef::pushRawHostFunction(RawHostFunction function) {
    HostFunctionTable& functions = hostFunctionsOf(state_);
    const std::uint64_t id = functions.nextId++;
    functions.live.emplace(id, std::make_shared<const RawHostFunction>(std::move(function)));
    auto* cell = static_cast<HostFunctionCell*>(lua_newuserdata(state_, sizeof(HostFunctionCell)));
    *cell = HostFunctionCell{hostFunctionTag, id};
    if (luaL_newmetatable(state_, hostFunctionMetatable) != 0) {
        lua_pushcfunction(state_, hostCallGuard<hostmethod__gc>);
        lua_setfield(state_, -2, "__gc");
        lua_pushcfunction(state_, hostCallGuard<hostmethod__call>);
        lua_setfield(state_, -2, "__call");
    }
    if (!istable(-1)) {  // a script replaced the registry entry
        lua_pop(state_, 2);
        functions.live.erase(id);
        throw std::runtime_error(std::string("the Lua registry's ") + hostFunctionMetatable + " is no table");
    }
    lua_setmetatable(state_, -2);
}

void LuaStateRef::registerRawHostFunction(std::string_view name, RawHostFunction function) {
    pushRawHostFunction(std::move(function));
    setglobal(name);
}

int LuaStateRef::argumentError(int index, LUATYPE expected) {
    lua_pushfstring(state_, "bad argument #%d to '?' (%s expected, got %s)", index,
                    lua_typename(state_, static_cast<int>(expected)), luaL_typename(state_, index));
    return -1;
}

}  // namespace quelvane
