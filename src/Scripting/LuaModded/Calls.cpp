// Protected calls with their failures as values, the dotted lookup, named calls, and chunks.
#include <exception>
#include <vector>

#include "Scripting/LuaModded/HostFunctionTable.h"

namespace quelvane {
namespace {

using luabinding::errorText;

// Copies the error's text before popping the value, since Lua may free a string once nothing
// refers to it. The traceback stays empty.
std::optional<LuaFailure> takeFailure(lua_State* state, int status) {
    if (status == 0) return std::nullopt;
    LuaFailure failure{status, errorText(state, -1), {}};
    lua_pop(state, 1);
    return failure;
}

// Replaces the error value by the pair {error value, traceback}. Level 0 is this handler, so the
// traceback starts at the function where the error arose, worded as Lua's debug.traceback
// words it for an empty message.
int recordTraceback(lua_State* state) {
    constexpr int firstLevels = 12;
    constexpr int lastLevels = 10;
    // The pair stays beneath the traceback while that is built, and is the handler's single
    // result.
    lua_createtable(state, 2, 0);
    lua_pushvalue(state, 1);
    lua_rawseti(state, -2, 1);
    lua_pushliteral(state, "\nstack traceback:");
    // Marks where the text starts: everything from this slot upwards is joined into one string
    // again and again.
    const int traceback = lua_gettop(state);
    lua_Debug frame;
    bool beforeGap = true;
    int level = 1;
    // `level` is already one past the fetched frame inside the loop.
    while (lua_getstack(state, level++, &frame)) {
        // First true at frame 12, when `level` is 13, so frames 1 to 11 have been written by then.
        if (level > firstLevels && beforeGap) {
            if (!lua_getstack(state, level + lastLevels, &frame)) {
                // Too few frames are left to skip any, so the step is undone and frame 12 is
                // fetched again and written.
                --level;
            } else {
                // With 30 levels, the loop below stops at level 21, as 31 does not exist. Frames
                // 12 to 20 are left out and the last ten, 21 to 30, are written.
                lua_pushliteral(state, "\n\t...");
                while (lua_getstack(state, level + lastLevels, &frame)) ++level;
            }
            beforeGap = false;
            lua_concat(state, lua_gettop(state) - traceback + 1);
            continue;
        }
        lua_getinfo(state, "Snl", &frame);
        lua_pushfstring(state, "\n\t%s:", frame.short_src);
        // Lua gives -1 where no current line is known, as in C functions.
        if (frame.currentline > 0) lua_pushfstring(state, "%d:", frame.currentline);
        // An empty namewhat means Lua found no name for the function, so `name` must not be used;
        // the kind of function decides the wording instead.
        if (*frame.namewhat != '\0') {
            lua_pushfstring(state, " in function '%s'", frame.name);
        } else if (*frame.what == 'm') {
            lua_pushliteral(state, " in main chunk");
        } else if (*frame.what == 'C' || *frame.what == 't') {
            lua_pushliteral(state, " ?");
        } else {
            lua_pushfstring(state, " in function <%s:%d>", frame.short_src, frame.linedefined);
        }
        // Joining after every frame keeps the stack use constant, however deep the call chain is.
        lua_concat(state, lua_gettop(state) - traceback + 1);
    }
    lua_rawseti(state, -2, 2);
    return 1;
}

// Indexes from the globals by the names given as arguments.
int lookUpNames(lua_State* state) {
    // Counted before the globals are pushed, which would otherwise count as a name.
    const int names = lua_gettop(state);
    lua_pushvalue(state, LUA_GLOBALSINDEX);
    for (int name = 1; name <= names; ++name) {
        // The table reached so far is on top. lua_gettable swaps the copied name for its value,
        // and the remove drops the old table. For "a.b", the globals give way to a, then a to a.b;
        // a missing "a" raises Lua's error for indexing nil.
        lua_pushvalue(state, name);
        lua_gettable(state, -2);
        lua_remove(state, -2);
    }
    return 1;
}

// Empty names are dropped: "a..b." gives a and b, and "." gives none. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> namesBetweenDots(std::string_view dotted) {
    std::vector<std::string_view> names;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        const std::string_view name = dotted.substr(0, dot);
        if (!name.empty()) names.push_back(name);
        // Without a dot, the last name was just taken, so removing the rest ends the loop.
        dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
    }
    return names;
}

// lua_dump's writer. The bytes are kept as they are; a failure to keep them stops the dump and
// is rethrown once Lua has returned.
struct DumpedBytes {
    std::string bytes;
    std::exception_ptr failure;
};

int appendDumped(lua_State*, const void* piece, std::size_t size, void* target) {
    auto* dumped = static_cast<DumpedBytes*>(target);
    try {
        dumped->bytes.append(static_cast<const char*>(piece), size);
        return 0;
    } catch (const std::exception&) {
        // The exception must not unwind through lua_dump, so it is stored here, and the nonzero
        // result makes Lua stop.
        dumped->failure = std::current_exception();
        return 1;
    }
}

}  // namespace

std::optional<LuaFailure> LuaStateRef::call(int nargs, int nresults) {
    // The function must lie beneath its `nargs` arguments. lua_pcall removes them all, leaving the
    // results or one error value, which takeFailure pops.
    return takeFailure(state_, lua_pcall(state_, nargs, nresults, 0));
}

std::optional<LuaFailure> LuaStateRef::callWithTraceback(int nargs, int nresults) {
    // This is the function's own index: with five values and two arguments it is 3. The handler is
    // inserted there, moving the function to 4 and its arguments to 5 and 6.
    const int handler = gettop() - nargs;
    lua_pushcfunction(state_, recordTraceback);
    lua_insert(state_, handler);
    const int status = lua_pcall(state_, nargs, nresults, handler);
    // The handler lies below the results or the error value, so its index is still right and they
    // move down by one.
    lua_remove(state_, handler);
    // A run-time error went through the handler, which left the pair; other failures did not.
    if (status != LUA_ERRRUN || !istable(-1)) return takeFailure(state_, status);
    lua_rawgeti(state_, -1, 1);
    lua_rawgeti(state_, -2, 2);
    // After the two reads, -2 is the error value, -1 the traceback and -3 the pair, hence the
    // three pops.
    LuaFailure failure{status, errorText(state_, -2), errorText(state_, -1)};
    lua_pop(state_, 3);
    return failure;
}

void LuaStateRef::getDottedGlobal(std::string_view name) {
    const std::vector<std::string_view> names = namesBetweenDots(name);
    if (names.empty()) throw std::invalid_argument("no global name in \"" + std::string(name) + "\"");
    // One slot for each name and one for lookUpNames.
    reserve(static_cast<int>(names.size()) + 1);
    lua_pushcfunction(state_, lookUpNames);
    for (std::string_view each : names) pushstring(each);
    // The lookup runs protected because an "__index" metamethod, or a value that cannot be
    // indexed, may raise an error on the way.
    if (lua_pcall(state_, static_cast<int>(names.size()), 1, 0) != 0) luabinding::raiseError(state_);
}

void LuaStateRef::callOrThrow(int nargs, int nresults) {
    // raiseError does not return: host code gets a LuaError, a native C function Lua's own error.
    if (lua_pcall(state_, nargs, nresults, 0) != 0) luabinding::raiseError(state_);
}

void LuaStateRef::wrongResultType(LUATYPE expected, LUATYPE found) {
    // raiseError takes its error from the top of the stack, so the message is pushed as a Lua
    // string first.
    pushstring("Incorrect result type (" + typeName(expected) + " expected, got " + typeName(found) + ")");
    luabinding::raiseError(state_);
}

std::optional<LuaFailure> LuaStateRef::load(std::string_view chunk, std::string_view chunkName) {
    // A string_view need not end in NUL, which Lua expects of a chunk name.
    const std::string name(chunkName);
    // Only compiles: on success the chunk is left on top as a function, not yet run.
    return takeFailure(state_, luaL_loadbuffer(state_, chunk.data(), chunk.size(), name.c_str()));
}

std::string LuaStateRef::dump() {
    DumpedBytes dumped;
    const int status = lua_dump(state_, appendDumped, &dumped);
    // Must come before the status check, since a stopped writer also makes the status nonzero and
    // would be reported as a missing Lua function.
    if (dumped.failure) std::rethrow_exception(dumped.failure);
    if (status != 0) throw std::invalid_argument("no Lua function on top of the Lua stack to dump");
    // A member of a local is not moved implicitly on return, so std::move saves copying the bytes.
    return std::move(dumped.bytes);
}

}  // namespace quelvane
