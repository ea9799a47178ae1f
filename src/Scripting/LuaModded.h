// The binding to the embedded Lua 5.1 interpreter: the only code of the system that talks to Lua.
//
// The library is its C++ build, so a Lua error is a C++ throw that runs destructors on its way.
// The rules that keep host and interpreter apart:
// - Lua errors are never caught on the host side (no `catch (...)` on any path they can take);
//   host functions catch `std::exception` only, and their failure becomes a Lua error raised
//   after the host code has returned.
// - An error outside any protected call reaches the panic function, which throws `LuaError`
//   instead of ending the process; the state stays usable, with an empty stack.
// - Texts cross with their length, byte for byte (NULs and bytes above 127 included).
// - Integers are 64-bit on both sides (Lua numbers are doubles, exact up to 2^53).
// - Tables and globals are read and written raw, so no script metamethod runs on the host's
//   lookups; the dotted lookup and the named calls, which are Lua lookups, run protected.
// - A Lua error of the operations that run protected, and `argerror`, reach host code (outside
//   any call, or a host function) as `LuaError` or a result; inside a native C function that Lua
//   called they are raised as Lua's own, the error value as it is.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

struct lua_State;

namespace quelvane {

// The type of a stack value; each member carries Lua's own type code.
enum class LUATYPE : int {
    TNONE = -1,  // no value at that index
    TNIL = 0,
    TBOOLEAN = 1,
    TLIGHTUSERDATA = 2,
    TNUMBER = 3,
    TSTRING = 4,
    TTABLE = 5,
    TFUNCTION = 6,
    TUSERDATA = 7,
    TTHREAD = 8,
};

// The member's own name, such as "TTABLE".
std::string_view toString(LUATYPE type);

// Commands of the collector, with Lua's codes.
enum class GCCONTROL : int {
    GCSTOP = 0,
    GCRESTART = 1,
    GCCOLLECT = 2,
    GCCOUNT = 3,
    GCCOUNTB = 4,
    GCSTEP = 5,
    GCSETPAUSE = 6,
    GCSETSTEPMUL = 7,
};

// Result count asking a call for all the results the function gives.
inline constexpr int multret = -1;

// Pseudo-indices, Lua's own: the globals, the running C function's environment, the registry,
// and the running C function's upvalues (from 1).
inline constexpr int globalsindex = -10002;
inline constexpr int environindex = -10001;
inline constexpr int registryindex = -10000;
constexpr int upvalueindex(int i) { return globalsindex - i; }

// A C function as Lua's C API takes it (lua_CFunction).
using LuaCFunction = int (*)(lua_State*);

// A failed protected call or load: Lua's status code, the error value as text ("(error object
// is a table value)" when it is neither a string nor a number), and the stack traceback at the
// error when one was asked for (else empty).
struct LuaFailure {
    int status = 0;
    std::string message;
    std::string traceback;
};

// A Lua error that reached the host: raised by the panic function for an error outside any
// protected call, and to host code by the operations that run protected.
class LuaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Host value kinds that can be read from the stack.
template <class T>
concept StackValue =
    std::same_as<T, bool> || std::same_as<T, std::int64_t> || std::same_as<T, double> || std::same_as<T, std::string>;

// The Lua type a value kind expects (for error messages).
template <StackValue T>
constexpr LUATYPE stackType() {
    if constexpr (std::same_as<T, bool>) {
        return LUATYPE::TBOOLEAN;
    } else if constexpr (std::same_as<T, std::string>) {
        return LUATYPE::TSTRING;
    } else {
        return LUATYPE::TNUMBER;
    }
}

class LuaStateRef;

// A host function with the contract of a Lua C function: its arguments are on the stack from
// index 1; it returns n >= 0 with its n results on top, or a negative number with one error value
// on top. A `std::exception` it throws becomes a Lua error carrying the exception's text; it must
// throw nothing else.
using RawHostFunction = std::function<int(LuaStateRef)>;

// A handle on an interpreter state or one of its threads, not owning it. Negative indices count
// from the top and must lie within the stack.
class LuaStateRef {
public:
    explicit LuaStateRef(lua_State* state) : state_(state) {}

    // Stack.
    int gettop() const;
    void pop(int n);
    void pushvalue(int index);
    void remove(int index);
    // True when `extra` more slots could be provided.
    bool checkstack(int extra);

    // Types.
    LUATYPE typeAt(int index) const;
    bool isnil(int index) const;
    bool istable(int index) const;
    // True for a string or a number.
    bool isstring(int index) const;
    // Lua's name of a type: "no value", "nil", "boolean", "userdata", "number", "string", ...
    std::string typeName(LUATYPE type) const;

    // Pushing values.
    void pushnil();
    void pushboolean(bool value);
    void pushinteger(std::int64_t value);
    void pushnumber(double value);
    void pushstring(std::string_view text);
    void newtable();
    // Pushes a host value by its kind: bool, integer, floating point, or text.
    template <class T>
    void push(const T& value);

    // Reading values without removing them; absent when the value is not of the kind. A number
    // or a numeric string reads as a number, a number or a string as text (a number slot is
    // turned into its string in place, as Lua does), only a boolean as a boolean.
    template <StackValue T>
    std::optional<T> peek(int index) const;
    // The text of a string or a number; std::invalid_argument for any other value.
    std::string tostring(int index) const;

    // Raw table access on the table at `index` (std::invalid_argument when it is not a table).
    // rawget replaces the key on top by t[key]; rawset sets t[key] = value from the key at -2
    // and the value at -1, popping both.
    void rawget(int index);
    void rawset(int index);
    void rawgeti(int index, int position);
    void rawseti(int index, int position);
    // Pops a key and pushes the next key and its value, or pushes nothing at the end. Reading a
    // number key as text would change it and break the traversal.
    bool next(int index);
    // The length of a string, table (its border) or userdata.
    std::size_t objlen(int index) const;

    // Globals of the state, raw.
    void getglobal(std::string_view name);
    // Pops the value on top into the global.
    void setglobal(std::string_view name);
    // Pushes the value a dotted name such as "string.format" leads to, indexing as Lua does (a
    // doubled or leading dot counts as one). A name with no part is std::invalid_argument; a
    // failing lookup (through a value that cannot be indexed) is LuaError; either pushes nothing.
    void getDottedGlobal(std::string_view name);

    // Host functions as Lua values (userdata with the metatable "HostImportedFunction"), and as
    // globals of the given name.
    void pushRawHostFunction(RawHostFunction function);
    void registerRawHostFunction(std::string_view name, RawHostFunction function);
    // A typed host function takes bool, std::int64_t, double or std::string parameters and
    // returns one value of a kind `push` takes, or nothing (the script then gets one nil). A
    // missing or unreadable argument is the Lua error "bad argument #n to '?' (string expected,
    // got nil)" and the function is not called.
    template <class F>
    void pushHostFunction(F function);
    template <class F>
    void registerHostFunction(std::string_view name, F function);

    // Protected calls of the function below the `nargs` arguments on top. Success leaves
    // `nresults` results (all with `multret`) and gives nothing; a failure pops the error value
    // and gives it, with callWithTraceback also the traceback from where the error arose (as
    // Lua's debug.traceback words it, beginning with a line feed and "stack traceback:").
    std::optional<LuaFailure> call(int nargs, int nresults);
    std::optional<LuaFailure> callWithTraceback(int nargs, int nresults);
    // Calls the function a dotted name leads to with host arguments; a Lua error becomes
    // LuaError with Lua's message, and so does a result not of the kind R ("Incorrect result
    // type (string expected, got table)"). The stack is left as it was.
    template <class... Args>
    void callLuaProcedure(std::string_view name, const Args&... args);
    template <StackValue R, class... Args>
    R callLuaFunction(std::string_view name, const Args&... args);

    // Compiles a chunk (source or a dump), whole, and pushes it as a function; on failure
    // nothing is pushed and the failure (status and message) is given.
    std::optional<LuaFailure> load(std::string_view chunk, std::string_view chunkName);
    // The Lua function on top of the stack as a binary chunk, its bytes as Lua writes them; a
    // value that is no Lua function is std::invalid_argument.
    std::string dump();

    // A collector command with its data, giving Lua's result. Finalisers of script values run
    // here outside any protected call: an error in one is LuaError.
    int gc(GCCONTROL what, int data = 0);

    // Pushes the message "bad argument #index to '?' (<expected> expected, got <found>)" and
    // returns -1, for a host function to return.
    int argumentError(int index, LUATYPE expected);

    // --- The rest of Lua's C API, for host code beyond the script host. Each does what the C
    // function of its name does (`typeName` is lua_typename, `registerCFunction` lua_register).
    // A misuse whose effect Lua leaves undefined is refused with std::invalid_argument; the
    // operations that may run a script's metamethods (equal, lessthan, getfield, setfield,
    // concat) run protected, and a Lua error there is LuaError with the stack as it was.

    // Stack. settop makes room for the values it adds (nils); xmove moves the top n values to
    // another thread of the same state.
    void settop(int index);
    void insert(int index);
    void replace(int index);
    void xmove(LuaStateRef to, int n);

    // Types.
    bool isnumber(int index) const;  // a number or a numeric string
    bool isfunction(int index) const;
    bool iscfunction(int index) const;
    bool isuserdata(int index) const;  // full or light
    bool islightuserdata(int index) const;
    bool isboolean(int index) const;
    bool isthread(int index) const;

    // Lua's == and <, metamethods included; false when an index holds no value.
    bool equal(int index1, int index2);
    bool lessthan(int index1, int index2);
    bool rawequal(int index1, int index2) const;

    // Conversions as Lua makes them: 0 for what is no number, false only for nil and false, a
    // null pointer (or nothing) for a value of another kind. topointer tells tables, functions,
    // threads and userdata apart.
    double tonumber(int index) const;
    std::int64_t tointeger(int index) const;
    bool toboolean(int index) const;
    LuaCFunction tocfunction(int index) const;
    void* touserdata(int index) const;
    std::optional<LuaStateRef> tothread(int index) const;
    const void* topointer(int index) const;

    // Pushing. pushcclosure pops `upvalues` values into the closure's upvalues; pushthread
    // tells whether this is the state's main thread; newuserdata gives the block, which Lua owns.
    void pushcfunction(LuaCFunction function);
    void pushcclosure(LuaCFunction function, int upvalues);
    void pushlightuserdata(void* pointer);
    bool pushthread();
    void createtable(int arraySize, int recordSize);
    void* newuserdata(std::size_t size);

    // Metatables and environments. getmetatable pushes one when the value has it; setmetatable
    // pops a table or nil; setfenv pops a table and tells whether the value took it (functions,
    // threads and userdata have an environment).
    bool getmetatable(int index);
    void setmetatable(int index);
    void getfenv(int index);
    bool setfenv(int index);

    // Fields, indexed as Lua indexes: getfield pushes t[name], setfield pops the value into it.
    // The CString forms take the name as a C string of the caller's.
    void getfield(int index, std::string_view name);
    void setfield(int index, std::string_view name);
    void getfieldCString(int index, const char* name);
    void setfieldCString(int index, const char* name);
    // Replaces the top n values by their concatenation, as Lua's ".." makes it.
    void concat(int n);

    // Calls and coroutines. cpcall calls the C function protected with the pointer as its one
    // light userdata argument. resume gives Lua's status (0 ended, 1 yielded, else an error,
    // its message on top of the thread). yield is only for `return lua.yield(n)` at the end of a
    // C function running on a coroutine, a native one or one made by wrapCFunction.
    std::optional<LuaFailure> cpcall(LuaCFunction function, void* data);
    int status() const;
    LuaStateRef newthread();
    int resume(int nargs);
    int yield(int nresults);
    // Replaces the panic function (by default the one that throws LuaError); gives the old one.
    LuaCFunction atpanic(LuaCFunction panic);

    // Upvalue n of the function at funcIndex: its name ("" for a C function's), or nothing when
    // there is no such upvalue. getupvalue pushes its value; setupvalue pops the value into it,
    // and pops nothing when there is no such upvalue.
    std::optional<std::string> getupvalue(int funcIndex, int n);
    std::optional<std::string> setupvalue(int funcIndex, int n);

    // Pushes the registry's metatable of that name, made when missing (then true).
    bool newmetatable(std::string_view name);
    // Pushes Lua's own argument error, "bad argument #index to '?' (message)", and returns -1
    // for a raw host function to return, so nothing is raised while host code runs; inside a
    // native C function, raises it as luaL_argerror does.
    int argerror(int index, const char* message);
    void registerCFunction(std::string_view name, LuaCFunction function);

    // Host functions as C functions (Lua type "function", where the host-function values above
    // are userdata): the one upvalue of the closure pushed holds the host function, released
    // with the closure. A raw host function may end by returning `yield(n)`.
    void wrapCFunction(RawHostFunction function);
    template <class F>
    void makeCFunction(F function);

    // Chunks through host callbacks: the reader gives the chunk's next piece, an empty one at its
    // end; the writer gets the pieces of the dump of the Lua function on top (their bytes as Lua
    // writes them). An exception of a callback ends the load or dump, leaves the stack as it
    // was, and is raised once Lua has returned.
    using ChunkReader = std::function<std::string()>;
    using ChunkWriter = std::function<void(std::string_view)>;
    std::optional<LuaFailure> load(const ChunkReader& reader, std::string_view chunkName);
    void dump(const ChunkWriter& writer);
    // The file's whole text, loaded with its path as chunk name; a file that cannot be read
    // raises std::system_error.
    std::optional<LuaFailure> loadfile(const std::string& path);

protected:
    lua_State* state_;

private:
    std::optional<bool> peekBoolean(int index) const;
    std::optional<std::int64_t> peekInteger(int index) const;
    std::optional<double> peekNumber(int index) const;
    std::optional<std::string> peekString(int index) const;
    // Makes room for n more values, or throws std::runtime_error.
    void reserve(int n);
    void callOrThrow(int nargs, int nresults);
    [[noreturn]] void wrongResultType(LUATYPE expected, LUATYPE found);
};

// Host functions of one interpreter state; defined with the binding.
struct HostFunctionTable;

// An interpreter state, owned: opened with the throwing panic function and no libraries, and
// always closed by the destructor. Its allocations beyond `memoryLimit` bytes fail, which Lua
// raises as "not enough memory".
class LuaState : public LuaStateRef {
public:
    explicit LuaState(std::size_t memoryLimit = SIZE_MAX);
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    // Opens the eight standard libraries, with Lua 5.1's own crash faults refused before they
    // run: a pattern that could take the matcher deeper than 200 levels is the error "pattern
    // too complex", an unpack of more than 8000 values "too many results to unpack". And
    // os.setlocale answers queries and changes nothing (nil for a change), since the host
    // relies on the C locale.
    void openlibs();

private:
    std::unique_ptr<HostFunctionTable> functions_;
};

// The native entry points of host-function values, callable from C: the "__call" work (the
// value at index 1, the arguments above it) and the "__gc" work (the value at index 1). Each
// checks that it was handed a host-function value of this system, and returns -1 with a message
// on top instead of raising; the metatable's guards raise it.
extern "C" int hostmethod__call(lua_State* state);
extern "C" int hostmethod__gc(lua_State* state);

template <class T>
void LuaStateRef::push(const T& value) {
    if constexpr (std::same_as<T, bool>) {
        pushboolean(value);
    } else if constexpr (std::is_integral_v<T>) {
        pushinteger(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        pushnumber(static_cast<double>(value));
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>, "no Lua value kind for this type");
        pushstring(value);
    }
}

template <StackValue T>
std::optional<T> LuaStateRef::peek(int index) const {
    if constexpr (std::same_as<T, bool>) {
        return peekBoolean(index);
    } else if constexpr (std::same_as<T, std::int64_t>) {
        return peekInteger(index);
    } else if constexpr (std::same_as<T, double>) {
        return peekNumber(index);
    } else {
        return peekString(index);
    }
}

namespace luabinding {

// Takes the arguments from index 1, runs the function, pushes its one result.
template <class R, class... Args, std::size_t... I>
int callWithStackArgs(LuaStateRef lua, const std::function<R(Args...)>& function, std::index_sequence<I...>) {
    std::tuple<std::optional<std::remove_cvref_t<Args>>...> args{
        lua.peek<std::remove_cvref_t<Args>>(static_cast<int>(I) + 1)...};
    if constexpr (sizeof...(Args) > 0) {
        const bool present[] = {std::get<I>(args).has_value()...};
        constexpr LUATYPE expected[] = {stackType<std::remove_cvref_t<Args>>()...};
        for (std::size_t i = 0; i < sizeof...(Args); ++i) {
            if (!present[i]) return lua.argumentError(static_cast<int>(i) + 1, expected[i]);
        }
    }
    if constexpr (std::is_void_v<R>) {
        function(std::move(*std::get<I>(args))...);
        lua.pushnil();
    } else {
        lua.push(function(std::move(*std::get<I>(args))...));
    }
    return 1;
}

template <class R, class... Args>
RawHostFunction importHostFunction(std::function<R(Args...)> function) {
    static_assert((StackValue<std::remove_cvref_t<Args>> && ...),
                  "host function parameters are bool, std::int64_t, double or std::string");
    return [function = std::move(function)](LuaStateRef lua) {
        return callWithStackArgs(lua, function, std::index_sequence_for<Args...>{});
    };
}

}  // namespace luabinding

template <class F>
void LuaStateRef::pushHostFunction(F function) {
    pushRawHostFunction(luabinding::importHostFunction(std::function{std::move(function)}));
}

template <class F>
void LuaStateRef::registerHostFunction(std::string_view name, F function) {
    pushHostFunction(std::move(function));
    setglobal(name);
}

template <class F>
void LuaStateRef::makeCFunction(F function) {
    wrapCFunction(luabinding::importHostFunction(std::function{std::move(function)}));
}

template <class... Args>
void LuaStateRef::callLuaProcedure(std::string_view name, const Args&... args) {
    reserve(static_cast<int>(sizeof...(Args)) + 1);
    getDottedGlobal(name);
    (push(args), ...);
    callOrThrow(static_cast<int>(sizeof...(Args)), 0);
}

template <StackValue R, class... Args>
R LuaStateRef::callLuaFunction(std::string_view name, const Args&... args) {
    reserve(static_cast<int>(sizeof...(Args)) + 1);
    getDottedGlobal(name);
    (push(args), ...);
    callOrThrow(static_cast<int>(sizeof...(Args)), 1);
    std::optional<R> result = peek<R>(-1);
    const LUATYPE found = typeAt(-1);
    pop(1);
    if (!result) wrongResultType(stackType<R>(), found);
    return std::move(*result);
}

}  // namespace quelvane
