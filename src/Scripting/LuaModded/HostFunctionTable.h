// What the binding's files share: the host-function table of a state and the text of an error
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <lua.hpp>

#include "Scripting/LuaModded.h"

namespace quelvane {

// The host functions of one state, found from any of its threads through the allocator's user
// data, which no script can reach or change. Each userdata holds only an id, and an id is never
// reused, so a released function is told apart from a live one; functions whose "__gc" never ran
// (a script may take it out of the metatable) are freed with the table after the state closes.
// The allocator keeps its count of the state's bytes here too.
struct HostFunctionTable {
    std::unordered_map<std::uint64_t, std::shared_ptr<const RawHostFunction>> live;
    std::uint64_t nextId = 1;
    std::size_t bytesUsed = 0;
    std::size_t bytesLimit = SIZE_MAX;
    std::vector<void*>* freedWhileClosing = nullptr;  // set while the state closes
};

namespace luabinding {

HostFunctionTable& hostFunctionsOf(lua_State* state);

// The bytes of a string or number, else "(error object is a <type> value)".
std::string errorText(lua_State* state, int index);

// The C function of a host function wrapped as a C closure (wrapCFunction).
int callWrappedHostFunction(lua_State* state);

// Whether host code is what runs: no function at all (the host outside any call), or the binding's
// guard of a host function as the innermost one. Else a native C function runs, inside which Lua
// errors are raised as Lua's own.
bool hostCodeRuns(lua_State* state);

// Raises the error value on top as the running code takes it: host code, through which no Lua
// error may unwind, gets LuaError with the value's text, the value popped; a native C function
// gets Lua's own error with the value as it is, as the C API would raise it.
[[noreturn]] void raiseError(lua_State* state);

}  // namespace luabinding
}  // namespace quelvane
