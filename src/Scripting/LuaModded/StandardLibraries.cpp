// The standard libraries of a state, with guards in front of the Lua 5.1 functions that can end
// the process or change it for every thread: a script's mistake must stay the script's failure.
#include <clocale>
#include <cstring>
#include <optional>

#include "Scripting/LuaModded/HostFunctionTable.h"

namespace quelvane {
namespace {

// The deepest the string library's matcher may go, and the most values unpack gives: the limits
// (and the messages) of later Lua versions.
constexpr std::size_t maxMatchDepth = 200;
constexpr lua_Integer maxUnpack = 8000;

// Where the set that opens at `at` ("[" ... "]") ends, as the matcher reads it: a "]" right
// after the opening (or after "^") belongs to the set, "%" escapes the next character. Nothing
// when it does not end.
std::optional<std::size_t> setEnd(const char* pattern, std::size_t n, std::size_t at) {
    std::size_t i = at + 1;
    if (i < n && pattern[i] == '^') ++i;
    do {
        if (i >= n) return std::nullopt;
        if (pattern[i++] == '%' && i < n) ++i;
    } while (i >= n || pattern[i] != ']');
    return i + 1;
}

// How deep the matcher of Lua 5.1 can recurse on this pattern, at most: it calls itself for
// every quantified item ("?", "*", "+", "-") and every capture's start and end, each time further
// along the pattern, while plain items, "%b", "%f" and back-references go on in a loop. The
// pattern is read as the matcher reads it (up to a NUL); a malformed one is counted up to its
// fault, which the matcher then reports as before.
std::size_t deepestMatch(const char* pattern, bool leadingAnchor) {
    const std::size_t n = std::strlen(pattern);
    std::size_t depth = 1;
    std::size_t i = leadingAnchor && n > 0 && pattern[0] == '^' ? 1 : 0;
    while (i < n) {
        const char c = pattern[i];
        const char next = i + 1 < n ? pattern[i + 1] : '\0';
        if (c == '(' || c == ')') {
            ++depth;
            i += c == '(' && next == ')' ? 2 : 1;
            continue;
        }
        if (c == '$' && i + 1 == n) break;
        if (c == '%' && next == 'b') {
            i += 4;
            continue;
        }
        if (c == '%' && next >= '0' && next <= '9') {
            i += 2;
            continue;
        }
        if (c == '%' && next == 'f') {
            std::optional<std::size_t> end =
                i + 2 < n && pattern[i + 2] == '[' ? setEnd(pattern, n, i + 2) : std::nullopt;
            if (!end) break;
            i = *end;
            continue;
        }
        // A single-character item, which a quantifier may follow.
        if (c == '[') {
            std::optional<std::size_t> end = setEnd(pattern, n, i);
            if (!end) break;
            i = *end;
        } else {
            i += c == '%' ? 2 : 1;
        }
        if (i < n && std::strchr("?*+-", pattern[i]) != nullptr) {
            ++depth;
            ++i;
        }
    }
    return depth;
}

// The library's function, kept as the guard's upvalue, run on the same arguments.
int runGuarded(lua_State* state) { return lua_tocfunction(state, lua_upvalueindex(1))(state); }

template <bool leadingAnchor>
int guardPattern(lua_State* state) {
    if (const char* pattern = lua_tostring(state, 2);
        pattern != nullptr && deepestMatch(pattern, leadingAnchor) > maxMatchDepth)
        return luaL_error(state, "pattern too complex");
    return runGuarded(state);
}

// string.find with a true fourth argument looks for the pattern as plain text, without the
// matcher.
int guardFind(lua_State* state) { return lua_toboolean(state, 4) ? runGuarded(state) : guardPattern<true>(state); }

// Takes its arguments as unpack itself does, so a refused call is one it would have tried.
int guardUnpack(lua_State* state) {
    luaL_checktype(state, 1, LUA_TTABLE);
    const lua_Integer first = luaL_optint(state, 2, 1);
    const lua_Integer last = luaL_opt(state, luaL_checkint, 3, luaL_getn(state, 1));
    if (first <= last && last - first >= maxUnpack) return luaL_error(state, "too many results to unpack");
    return runGuarded(state);
}

int querySetlocale(lua_State* state) {
    static const char* const names[] = {"all", "collate", "ctype", "monetary", "numeric", "time", nullptr};
    static const int categories[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
    const char* locale = luaL_optstring(state, 1, nullptr);
    const int category = categories[luaL_checkoption(state, 2, "all", names)];
    if (locale == nullptr)
        lua_pushstring(state, std::setlocale(category, nullptr));
    else
        lua_pushnil(state);
    return 1;
}

// Puts `replacement` in place of the library's function, which it keeps as its upvalue.
void guard(lua_State* state, const char* library, const char* name, lua_CFunction replacement) {
    if (library != nullptr) lua_getfield(state, LUA_GLOBALSINDEX, library);
    const int table = library != nullptr ? lua_gettop(state) : LUA_GLOBALSINDEX;
    lua_getfield(state, table, name);
    lua_pushcclosure(state, replacement, 1);
    lua_setfield(state, table, name);
    if (library != nullptr) lua_pop(state, 1);
}

}  // namespace

void LuaState::openlibs() {
    luaL_openlibs(state_);
    guard(state_, "string", "find", guardFind);
    guard(state_, "string", "match", guardPattern<true>);
    guard(state_, "string", "gsub", guardPattern<true>);
    guard(state_, "string", "gmatch", guardPattern<false>);  // where "^" is no anchor
    guard(state_, nullptr, "unpack", guardUnpack);
    lua_getfield(state_, LUA_GLOBALSINDEX, "os");
    lua_pushcfunction(state_, querySetlocale);
    lua_setfield(state_, -2, "setlocale");
    lua_pop(state_, 1);
}

}  // namespace quelvane
