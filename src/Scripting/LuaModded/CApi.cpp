// The rest of Lua's C API as operations of the binding: the checks Lua leaves to its caller, and
// protected calls around the operations that may run a script's metamethods.
#include "Scripting/LuaModded/HostFunctionTable.h"

namespace quelvane {

// The binding's own index constants go to Lua's API unchanged, so they must equal Lua's macros;
// upvalueindex(3) stands as a sample for the formula. A mismatch stops the build.
static_assert(globalsindex == LUA_GLOBALSINDEX && environindex == LUA_ENVIRONINDEX &&
              registryindex == LUA_REGISTRYINDEX && upvalueindex(3) == lua_upvalueindex(3));
// With identical types, a LuaCFunction goes to lua_pushcclosure, and comes back from
// lua_tocfunction, without a cast.
static_assert(std::is_same_v<LuaCFunction, lua_CFunction>);

namespace {

// Lua keeps a closure's upvalue count in one byte.
constexpr int maxUpvalues = 255;

// Throws before Lua is touched, so a refused operation leaves the stack as it was. Inside a host
// function, runHostFunction catches the exception and its text becomes the Lua error.
void refuse(const std::string& operation, const std::string& why) {
    throw std::invalid_argument(operation + ": " + why);
}

// Lua does not grow the stack on a push, so room must be reserved first. lua_checkstack reports
// failure by returning 0, which becomes an exception here.
void requireStack(lua_State* state, int extra) {
    if (!lua_checkstack(state, extra)) throw std::runtime_error("Lua stack cannot grow by " + std::to_string(extra));
}

// Lua trusts such counts and would read below the current frame. With two values on the stack, n =
// 3 and n = -1 are refused, while 0 to 2 pass.
void requireValues(lua_State* state, int n, const char* operation) {
    if (n < 0 || n > lua_gettop(state)) refuse(operation, "the Lua stack holds no " + std::to_string(n) + " values");
}

// An index that stays right while values are pushed.
int absoluteIndex(lua_State* state, int index) {
    // With five values on the stack, -2 becomes 5 - 2 + 1 = 4. Positive indices are absolute
    // already, and pseudo-indices, which lie at or below LUA_REGISTRYINDEX, do not depend on the
    // top.
    return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(state) + index + 1;
}

// Calls `work` under lua_pcall with the `nargs` values `pushArguments` pushes, leaving its
// `nresults` results on top; its Lua error is raised as raiseError raises it, to host code with
// the stack as it was.
template <class PushArguments>
void runProtected(lua_State* state, lua_CFunction work, int nargs, int nresults, PushArguments pushArguments) {
    // One slot more than the arguments need, for the function itself.
    requireStack(state, nargs + 1);
    lua_pushcfunction(state, work);
    // The arguments are pushed in the caller's frame, before the call, so a pseudo-index among
    // them still means the caller's environment or upvalues, not those of `work`.
    pushArguments();
    // lua_pcall has replaced the function and its arguments by one error value, which raiseError
    // takes from the top.
    if (lua_pcall(state, nargs, nresults, 0) != 0) luabinding::raiseError(state);
}

// Called with the table at 1 and the key at 2: lua_gettable swaps the key for the value found,
// running "__index" if need be.
int indexValue(lua_State* state) {
    lua_gettable(state, 1);
    return 1;
}

// Called with table, key and value at 1 to 3; lua_settable pops the last two and may run
// "__newindex".
int assignValue(lua_State* state) {
    lua_settable(state, 1);
    return 0;
}

int compareEqual(lua_State* state) {
    lua_pushboolean(state, lua_equal(state, 1, 2));
    return 1;
}

int compareLess(lua_State* state) {
    lua_pushboolean(state, lua_lessthan(state, 1, 2));
    return 1;
}

// Joins all its arguments. With none, lua_concat pushes an empty string; with one, that value is
// returned unchanged.
int concatenate(lua_State* state) {
    lua_concat(state, lua_gettop(state));
    return 1;
}

// Lua's comparison `work` of two values, false when an index holds no value.
bool compareProtected(lua_State* state, lua_CFunction work, int index1, int index2) {
    // Must come before the copies: lua_pushvalue needs an index that holds a value.
    if (lua_type(state, index1) == LUA_TNONE || lua_type(state, index2) == LUA_TNONE) return false;
    // Both indices are fixed first, because the pushed function and the first copy would shift
    // what a negative index means.
    const int first = absoluteIndex(state, index1);
    const int second = absoluteIndex(state, index2);
    runProtected(state, work, 2, 1, [&] {
        lua_pushvalue(state, first);
        lua_pushvalue(state, second);
    });
    const bool result = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return result;
}

// Travels to raiseArgumentError as the light userdata of lua_cpcall. It lives in the frame of
// argerror, which outlasts that call.
struct ArgumentError {
    int index;
    const char* message;
};

int raiseArgumentError(lua_State* state) {
    const auto* error = static_cast<const ArgumentError*>(lua_touserdata(state, 1));
    return luaL_argerror(state, error->index, error->message);
}

// Null means there is no such upvalue. An empty name is a real answer, since Lua gives "" for the
// upvalues of C functions, so the two are kept apart.
std::optional<std::string> upvalueName(const char* name) {
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

}  // namespace

// Stack

void LuaStateRef::settop(int index) {
    const int top = gettop();
    // A negative index may at most empty the stack. With three values, -4 gives 4 - 1 = 3 and
    // clears it; -5 gives 4 and is refused.
    if (index < 0 && -index - 1 > top) refuse("settop", "index " + std::to_string(index) + " is below the stack");
    // Growing fills the new slots with nil, and lua_settop does not make room for them itself.
    if (index > top) reserve(index - top);
    lua_settop(state_, index);
}

void LuaStateRef::insert(int index) { lua_insert(state_, index); }
void LuaStateRef::replace(int index) { lua_replace(state_, index); }

void LuaStateRef::xmove(LuaStateRef to, int n) {
    void* from = nullptr;
    void* target = nullptr;
    // The threads of one state share the allocator's user data, so differing pointers mean
    // different states, between which Lua values must not be moved.
    lua_getallocf(state_, &from);
    lua_getallocf(to.state_, &target);
    if (from != target) refuse("xmove", "the threads belong to different Lua states");
    requireValues(state_, n, "xmove");
    // The receiving thread has a stack of its own, so the room is reserved there and not in the
    // source.
    requireStack(to.state_, n);
    lua_xmove(state_, to.state_, n);
}

// Types

bool LuaStateRef::isnumber(int index) const { return lua_isnumber(state_, index) != 0; }
bool LuaStateRef::isfunction(int index) const { return typeAt(index) == LUATYPE::TFUNCTION; }
bool LuaStateRef::iscfunction(int index) const { return lua_iscfunction(state_, index) != 0; }
// True for full and light userdata alike; islightuserdata tells them apart.
bool LuaStateRef::isuserdata(int index) const { return lua_isuserdata(state_, index) != 0; }
bool LuaStateRef::islightuserdata(int index) const { return typeAt(index) == LUATYPE::TLIGHTUSERDATA; }
bool LuaStateRef::isboolean(int index) const { return typeAt(index) == LUATYPE::TBOOLEAN; }
bool LuaStateRef::isthread(int index) const { return typeAt(index) == LUATYPE::TTHREAD; }

// Comparisons

bool LuaStateRef::equal(int index1, int index2) { return compareProtected(state_, compareEqual, index1, index2); }
bool LuaStateRef::lessthan(int index1, int index2) { return compareProtected(state_, compareLess, index1, index2); }
// Runs no metamethod, so it needs no protected call.
bool LuaStateRef::rawequal(int index1, int index2) const { return lua_rawequal(state_, index1, index2) != 0; }

// Conversions

double LuaStateRef::tonumber(int index) const { return lua_tonumber(state_, index); }
std::int64_t LuaStateRef::tointeger(int index) const { return lua_tointeger(state_, index); }
// Only nil, false and an index without a value give false; 0 and the empty string are true.
bool LuaStateRef::toboolean(int index) const { return lua_toboolean(state_, index) != 0; }
LuaCFunction LuaStateRef::tocfunction(int index) const { return lua_tocfunction(state_, index); }
void* LuaStateRef::touserdata(int index) const { return lua_touserdata(state_, index); }
const void* LuaStateRef::topointer(int index) const { return lua_topointer(state_, index); }

std::optional<LuaStateRef> LuaStateRef::tothread(int index) const {
    lua_State* thread = lua_tothread(state_, index);
    if (thread == nullptr) return std::nullopt;
    return LuaStateRef(thread);
}

// Pushing

void LuaStateRef::pushcfunction(LuaCFunction function) { pushcclosure(function, 0); }

void LuaStateRef::pushcclosure(LuaCFunction function, int upvalues) {
    if (function == nullptr) refuse("pushcclosure", "no C function");
    // A larger count would not fit Lua's byte; 255 itself is still accepted.
    if (upvalues > maxUpvalues) refuse("pushcclosure", "more than 255 upvalues");
    // lua_pushcclosure pops these values into the closure. The check also refuses a negative
    // count.
    requireValues(state_, upvalues, "pushcclosure");
    lua_pushcclosure(state_, function, upvalues);
}

void LuaStateRef::pushlightuserdata(void* pointer) { lua_pushlightuserdata(state_, pointer); }
bool LuaStateRef::pushthread() { return lua_pushthread(state_) != 0; }

void LuaStateRef::createtable(int arraySize, int recordSize) {
    if (arraySize < 0 || recordSize < 0) refuse("createtable", "a negative size");
    lua_createtable(state_, arraySize, recordSize);
}

void* LuaStateRef::newuserdata(std::size_t size) { return lua_newuserdata(state_, size); }

// Metatables and environments

bool LuaStateRef::getmetatable(int index) { return lua_getmetatable(state_, index) != 0; }

void LuaStateRef::setmetatable(int index) {
    // The new metatable must be on top, where lua_setmetatable pops it; nil takes the metatable
    // away.
    if (gettop() < 1 || (!istable(-1) && !isnil(-1))) refuse("setmetatable", "no table or nil on top");
    if (typeAt(index) == LUATYPE::TNONE) refuse("setmetatable", "no value at index " + std::to_string(index));
    lua_setmetatable(state_, index);
}

void LuaStateRef::getfenv(int index) { lua_getfenv(state_, index); }

bool LuaStateRef::setfenv(int index) {
    if (gettop() < 1 || !istable(-1)) refuse("setfenv", "no table on top");
    // The table is popped even on false, which means the value at the index is no function, thread
    // or userdata.
    return lua_setfenv(state_, index) != 0;
}

// Fields

void LuaStateRef::getfield(int index, std::string_view name) {
    // A negative index is resolved while the stack is still as the caller sees it.
    const int table = absoluteIndex(state_, index);
    runProtected(state_, indexValue, 2, 1, [&] {
        lua_pushvalue(state_, table);
        pushstring(name);
    });
}

void LuaStateRef::setfield(int index, std::string_view name) {
    requireValues(state_, 1, "setfield");
    const int table = absoluteIndex(state_, index);
    // The value stays in its slot and only a copy is passed on, so it is still there if
    // "__newindex" fails in host code.
    const int value = gettop();
    runProtected(state_, assignValue, 3, 0, [&] {
        lua_pushvalue(state_, table);
        pushstring(name);
        lua_pushvalue(state_, value);
    });
    // Reached only after success; the assignment then consumes the value, as lua_setfield does.
    pop(1);
}

void LuaStateRef::getfieldCString(int index, const char* name) {
    // A string_view cannot be built from a null pointer, so this check has to precede the
    // conversion.
    if (name == nullptr) refuse("getfieldCString", "no name");
    getfield(index, name);
}

void LuaStateRef::setfieldCString(int index, const char* name) {
    if (name == nullptr) refuse("setfieldCString", "no name");
    setfield(index, name);
}

void LuaStateRef::concat(int n) {
    requireValues(state_, n, "concat");
    // With four values and n = 3, the operands start at 4 - 3 + 1 = 2. Copies are joined, so a
    // failing "__concat" leaves the originals in place.
    const int first = gettop() - n + 1;
    runProtected(state_, concatenate, n, 1, [&] {
        for (int i = 0; i < n; ++i) lua_pushvalue(state_, first + i);
    });
    // Each removal shifts the rest down, so the same index serves every time: from x a b c r,
    // three removals at 2 leave x r.
    for (int i = 0; i < n; ++i) remove(first);
}

// Calls and coroutines

std::optional<LuaFailure> LuaStateRef::cpcall(LuaCFunction function, void* data) {
    if (function == nullptr) refuse("cpcall", "no C function");
    // The function gets `data` as a light userdata, its only argument, and whatever it returns is
    // discarded.
    const int status = lua_cpcall(state_, function, data);
    if (status == 0) return std::nullopt;
    LuaFailure failure{status, luabinding::errorText(state_, -1), {}};
    pop(1);
    return failure;
}

int LuaStateRef::status() const { return lua_status(state_); }
// The thread is also left on this stack. Lua collects a thread that nothing in Lua refers to, so
// it must stay there or be stored elsewhere.
LuaStateRef LuaStateRef::newthread() { return LuaStateRef(lua_newthread(state_)); }

int LuaStateRef::resume(int nargs) {
    // Counts the arguments only; when a coroutine is started, its function must lie beneath them.
    requireValues(state_, nargs, "resume");
    return lua_resume(state_, nargs);
}

int LuaStateRef::yield(int nresults) {
    requireValues(state_, nresults, "yield");
    // lua_yield sets the thread's status and returns -1, which the host function must return at
    // once; callWrappedHostFunction tells it from a failure by that status.
    return lua_yield(state_, nresults);
}

LuaCFunction LuaStateRef::atpanic(LuaCFunction panic) { return lua_atpanic(state_, panic); }

std::optional<std::string> LuaStateRef::getupvalue(int funcIndex, int n) {
    reserve(1);
    // The value is pushed only when the upvalue exists; without a name the stack is unchanged.
    return upvalueName(lua_getupvalue(state_, funcIndex, n));
}

std::optional<std::string> LuaStateRef::setupvalue(int funcIndex, int n) {
    requireValues(state_, 1, "setupvalue");
    // The value on top is popped only when the upvalue exists; otherwise the caller still has it.
    return upvalueName(lua_setupvalue(state_, funcIndex, n));
}

// The registry and globals

bool LuaStateRef::newmetatable(std::string_view name) {
    // luaL_newmetatable reads a C string, so a name "a", NUL, "b" would be cut to "a" and share
    // that metatable.
    if (name.find('\0') != std::string_view::npos) refuse("newmetatable", "a name holding NUL");
    reserve(2);
    // False means the registry already had an entry of that name, which is then pushed in place of
    // a new table.
    return luaL_newmetatable(state_, std::string(name).c_str()) != 0;
}

int LuaStateRef::argerror(int index, const char* message) {
    if (message == nullptr) refuse("argerror", "no message");
    if (!luabinding::hostCodeRuns(state_)) return luaL_argerror(state_, index, message);
    ArgumentError error{index, message};
    // luaL_argerror unwinds, which must not pass through host code, so it runs inside lua_cpcall
    // and only its message is left on top. The -1 then makes the guard raise that message.
    lua_cpcall(state_, raiseArgumentError, &error);
    return -1;
}

void LuaStateRef::registerCFunction(std::string_view name, LuaCFunction function) {
    pushcfunction(function);
    setglobal(name);
}

}  // namespace quelvane
