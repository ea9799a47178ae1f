// The interpreter state, its stack, values, tables and globals.
#include <cstdlib>
#include <new>

#include "Scripting/LuaModded/HostFunctionTable.h"
#include "Threads.h"

namespace quelvane {

static_assert(std::is_same_v<lua_Integer, std::int64_t>, "lua_Integer must be 64-bit: ids must not wrap");
// typeAt and typeName cast between the two enumerations without a table, so the values must agree.
static_assert(static_cast<int>(LUATYPE::TNONE) == LUA_TNONE && static_cast<int>(LUATYPE::TNIL) == LUA_TNIL &&
              static_cast<int>(LUATYPE::TBOOLEAN) == LUA_TBOOLEAN &&
              static_cast<int>(LUATYPE::TLIGHTUSERDATA) == LUA_TLIGHTUSERDATA &&
              static_cast<int>(LUATYPE::TNUMBER) == LUA_TNUMBER && static_cast<int>(LUATYPE::TSTRING) == LUA_TSTRING &&
              static_cast<int>(LUATYPE::TTABLE) == LUA_TTABLE &&
              static_cast<int>(LUATYPE::TFUNCTION) == LUA_TFUNCTION &&
              static_cast<int>(LUATYPE::TUSERDATA) == LUA_TUSERDATA &&
              static_cast<int>(LUATYPE::TTHREAD) == LUA_TTHREAD);
static_assert(static_cast<int>(GCCONTROL::GCSTOP) == LUA_GCSTOP &&
              static_cast<int>(GCCONTROL::GCSETSTEPMUL) == LUA_GCSETSTEPMUL);
static_assert(multret == LUA_MULTRET);

namespace luabinding {

// The pointer is the one LuaState's constructor gave to lua_newstate, so the cast holds only for
// states made there and for their threads.
HostFunctionTable& hostFunctionsOf(lua_State* state) {
    void* table = nullptr;
    lua_getallocf(state, &table);
    return *static_cast<HostFunctionTable*>(table);
}

// Numbers count as strings here, and lua_tolstring turns such a number into a string in its stack
// slot. The size is passed on, so NUL bytes inside the text are kept. For error({}) the text is
// "(error object is a table value)".
std::string errorText(lua_State* state, int index) {
    if (lua_isstring(state, index)) {
        std::size_t size = 0;
        const char* bytes = lua_tolstring(state, index, &size);
        return std::string(bytes, size);
    }
    return std::string("(error object is a ") + luaL_typename(state, index) + " value)";
}

}  // namespace luabinding

namespace {

// A closing state frees every block it has, one by one: that is kept for a task beside the run,
// so that the run's closing does not wait for it.
void freeBlock(HostFunctionTable& host, void* block) {
    if (host.freedWhileClosing != nullptr && block != nullptr) {
        try {
            host.freedWhileClosing->push_back(block);
            return;
        } catch (const std::bad_alloc&) {
            // freed here instead
        }
    }
    std::free(block);
}

// The blocks of a closed state, freed when this goes.
struct FreedBlocks {
    explicit FreedBlocks(std::vector<void*> all) : blocks(std::move(all)) {}
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;
    std::vector<void*> blocks;
    ~FreedBlocks() {
        for (void* block : blocks) std::free(block);
    }
};

void freeBlocksBeside(std::vector<void*> blocks) {
    auto freed = std::make_shared<FreedBlocks>(std::move(blocks));
    try {
        startTask([freed = std::move(freed)] {});  // the blocks go with the task, on its thread
    } catch (const std::exception&) {
        // no thread for it: the task went here, and its blocks with it
    }
}

// Lua's own allocation rule (that of luaL_newstate), within the state's limit. Lua gives the old
// size of every block (0 for none) and never asks for more when shrinking, so the count is exact.
void* allocate(void* table, void* block, std::size_t oldSize, std::size_t size) {
    auto& host = *static_cast<HostFunctionTable*>(table);
    if (size == 0) {
        freeBlock(host, block);
        host.bytesUsed -= oldSize;
        return nullptr;
    }
    if (size > oldSize && size - oldSize > host.bytesLimit - host.bytesUsed) return nullptr;
    void* moved = std::realloc(block, size);
    if (moved != nullptr) host.bytesUsed = host.bytesUsed - oldSize + size;
    return moved;
}

// An error outside any protected call. Lua has already reset the stack to the error value alone;
// returning would end the process, so the error leaves as a C++ exception.
int throwOnPanic(lua_State* state) {
    // Copied before the stack is cleared, as the error value may be collected after that.
    std::string message = luabinding::errorText(state, -1);
    lua_settop(state, 0);
    throw LuaError("unprotected Lua error: " + message);
}

// Lua does not check its arguments; a table operation on another value would corrupt memory.
void requireTable(const LuaStateRef& lua, int index, const char* operation) {
    if (!lua.istable(index)) {
        throw std::invalid_argument(std::string(operation) + ": no table at Lua stack index " + std::to_string(index));
    }
}

}  // namespace

std::string_view toString(LUATYPE type) {
    switch (type) {
        case LUATYPE::TNONE: return "TNONE";
        case LUATYPE::TNIL: return "TNIL";
        case LUATYPE::TBOOLEAN: return "TBOOLEAN";
        case LUATYPE::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
        case LUATYPE::TNUMBER: return "TNUMBER";
        case LUATYPE::TSTRING: return "TSTRING";
        case LUATYPE::TTABLE: return "TTABLE";
        case LUATYPE::TFUNCTION: return "TFUNCTION";
        case LUATYPE::TUSERDATA: return "TUSERDATA";
        case LUATYPE::TTHREAD: return "TTHREAD";
    }
    // Reached only by a value outside the enumeration, which a cast from an integer can give.
    return "TNONE";
}

// LuaState

LuaState::LuaState(std::size_t memoryLimit) : LuaStateRef(nullptr), functions_(std::make_unique<HostFunctionTable>()) {
    // Set before lua_newstate, which already allocates through this table.
    functions_->bytesLimit = memoryLimit;
    state_ = lua_newstate(allocate, functions_.get());
    // Also happens when the limit is too small for a bare state. As the constructor throws, the
    // destructor does not run and lua_close never sees the null pointer.
    if (state_ == nullptr) throw std::bad_alloc();
    lua_atpanic(state_, throwOnPanic);
}

LuaState::~LuaState() {
    std::vector<void*> freed;
    functions_->freedWhileClosing = &freed;
    lua_close(state_);
    functions_->freedWhileClosing = nullptr;
    freeBlocksBeside(std::move(freed));
}

// Stack

int LuaStateRef::gettop() const { return lua_gettop(state_); }
void LuaStateRef::pop(int n) { lua_pop(state_, n); }
void LuaStateRef::pushvalue(int index) { lua_pushvalue(state_, index); }
void LuaStateRef::remove(int index) { lua_remove(state_, index); }
bool LuaStateRef::checkstack(int extra) { return lua_checkstack(state_, extra) != 0; }

// Lua's push functions do not check for room themselves, so this goes before pushes whose number
// may exceed the free slots.
void LuaStateRef::reserve(int n) {
    if (!checkstack(n)) throw std::runtime_error("Lua stack cannot grow by " + std::to_string(n));
}

int LuaStateRef::gc(GCCONTROL what, int data) { return lua_gc(state_, static_cast<int>(what), data); }

// Types

LUATYPE LuaStateRef::typeAt(int index) const { return static_cast<LUATYPE>(lua_type(state_, index)); }
// False for an index past the top, whose type is TNONE and not TNIL.
bool LuaStateRef::isnil(int index) const { return typeAt(index) == LUATYPE::TNIL; }
bool LuaStateRef::istable(int index) const { return typeAt(index) == LUATYPE::TTABLE; }
// Also true for numbers, which Lua converts to strings; compare typeAt with TSTRING to tell them
// apart.
bool LuaStateRef::isstring(int index) const { return lua_isstring(state_, index) != 0; }
std::string LuaStateRef::typeName(LUATYPE type) const { return lua_typename(state_, static_cast<int>(type)); }

// Values

void LuaStateRef::pushnil() { lua_pushnil(state_); }
void LuaStateRef::pushboolean(bool value) { lua_pushboolean(state_, value ? 1 : 0); }
// With Lua's usual double numbers, integers beyond 2^53 in size may lose their last digits.
void LuaStateRef::pushinteger(std::int64_t value) { lua_pushinteger(state_, value); }
void LuaStateRef::pushnumber(double value) { lua_pushnumber(state_, value); }
void LuaStateRef::pushstring(std::string_view text) { lua_pushlstring(state_, text.data(), text.size()); }
void LuaStateRef::newtable() { lua_createtable(state_, 0, 0); }

// Strict, unlike Lua's own truth test: nil or a number gives nothing, not false or true.
std::optional<bool> LuaStateRef::peekBoolean(int index) const {
    if (typeAt(index) != LUATYPE::TBOOLEAN) return std::nullopt;
    return lua_toboolean(state_, index) != 0;
}

// A string that reads as a number is accepted too, so "10" gives 10. A number with a fraction is
// not refused but converted to an integer.
std::optional<std::int64_t> LuaStateRef::peekInteger(int index) const {
    if (!lua_isnumber(state_, index)) return std::nullopt;
    return lua_tointeger(state_, index);
}

std::optional<double> LuaStateRef::peekNumber(int index) const {
    if (!lua_isnumber(state_, index)) return std::nullopt;
    return lua_tonumber(state_, index);
}

// A number is changed into a string in its stack slot. Do not use this on a key during a traversal
// with next, which would then look for the string key; copy the key with pushvalue first.
std::optional<std::string> LuaStateRef::peekString(int index) const {
    if (!lua_isstring(state_, index)) return std::nullopt;
    std::size_t size = 0;
    const char* bytes = lua_tolstring(state_, index, &size);
    return std::string(bytes, size);
}

std::string LuaStateRef::tostring(int index) const {
    std::optional<std::string> text = peekString(index);
    if (!text) throw std::invalid_argument("no string or number at Lua stack index " + std::to_string(index));
    return *std::move(text);
}

// Tables

void LuaStateRef::rawget(int index) {
    requireTable(*this, index, "rawget");
    lua_rawget(state_, index);
}

void LuaStateRef::rawset(int index) {
    requireTable(*this, index, "rawset");
    lua_rawset(state_, index);
}

void LuaStateRef::rawgeti(int index, int position) {
    requireTable(*this, index, "rawgeti");
    lua_rawgeti(state_, index, position);
}

void LuaStateRef::rawseti(int index, int position) {
    requireTable(*this, index, "rawseti");
    lua_rawseti(state_, index, position);
}

// Takes the key on top and pushes the following key and its value; at the end it pushes nothing
// and returns false. A traversal starts with nil as the key, and the value must be popped before
// each further call.
bool LuaStateRef::next(int index) {
    requireTable(*this, index, "next");
    return lua_next(state_, index) != 0;
}

// Bytes for a string, the border that "#" gives for a table, the block size for a userdata, and 0
// for other types except numbers, which are measured as strings.
std::size_t LuaStateRef::objlen(int index) const { return lua_objlen(state_, index); }

// Globals

void LuaStateRef::getglobal(std::string_view name) {
    pushstring(name);
    // Raw, so a metatable on the globals is not asked, unlike in getDottedGlobal. A dot in the
    // name is part of the key here.
    lua_rawget(state_, LUA_GLOBALSINDEX);
}

void LuaStateRef::setglobal(std::string_view name) {
    pushstring(name);
    // The value was on top before the name was pushed; lua_rawset wants the key below the value,
    // so the two change places. Both are popped.
    lua_insert(state_, -2);
    lua_rawset(state_, LUA_GLOBALSINDEX);
}

}  // namespace quelvane
