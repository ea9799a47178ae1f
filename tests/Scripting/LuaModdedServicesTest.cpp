// The binding's general services beyond what the script host uses: the rest of the C API through
// one table of cases, then the edges: protected operations that fail, misuses refused, host
// functions as C functions, and chunks through host callbacks.
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "Scripting/LuaModded.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

using namespace std::string_literals;

// Exercises a C++ binding of the Lua C API from the host's side, on a state made afresh for each
// test. Most tests are tables of lambdas that act on a prepared stack, and the stack is then
// compared as text. Failures arrive in different ways: load and call return them, an operation
// that meets a Lua error throws LuaError, and a misuse throws std::invalid_argument. The small C
// functions at the top are the callees for closures, protected calls and registration.
int pushC(lua_State* state) {
    LuaStateRef(state).pushstring("c");
    return 1;
}

// Returns the closure's first upvalue, so the result of a call shows which stack value the closure
// took. It has to be pushed with at least one upvalue.
int pushFirstUpvalue(lua_State* state) {
    LuaStateRef(state).pushvalue(upvalueindex(1));
    return 1;
}

// A cpcall hands its pointer over as the only argument, a light userdata in slot 1. The caller
// must pass the address of an int.
int storeSeven(lua_State* state) {
    *static_cast<int*>(LuaStateRef(state).touserdata(1)) = 7;
    return 0;
}

// lua_error takes the message from the top of the stack and does not come back; the return only
// satisfies the signature.
int failInC(lua_State* state) {
    LuaStateRef lua(state);
    lua.pushstring("failed in C");
    return lua_error(state);
}

class LuaServicesTest : public ::testing::Test {
protected:
    LuaServicesTest() { lua.openlibs(); }

    // Runs the chunk, its results left on the stack; "" or the failure's message.
    std::string run(const std::string& code) {
        if (auto failure = lua.load(code, "=test")) return failure->message;
        // multret keeps all the results, so "return 1, 2, 3" fills slots 1 to 3 for a case.
        if (auto failure = lua.call(0, multret)) return failure->message;
        return "";
    }

    // The stack from the bottom: texts in quotes, numbers and booleans as Lua writes them, other
    // values by their type.
    std::string picture() {
        // An empty stack gives "". The type is read before any conversion, so the number 12 shows
        // as 12 and the string as '12'.
        std::string out;
        for (int i = 1; i <= lua.gettop(); ++i) {
            out += i > 1 ? " " : "";
            const LUATYPE type = lua.typeAt(i);
            if (type == LUATYPE::TSTRING) {
                out += "'" + lua.tostring(i) + "'";
            } else if (type == LUATYPE::TNUMBER) {
                lua.pushvalue(i);  // a copy, as the conversion to text changes the slot
                out += lua.tostring(-1);
                lua.pop(1);
            } else if (type == LUATYPE::TBOOLEAN) {
                out += lua.toboolean(i) ? "true" : "false";
            } else {
                out += lua.typeName(type);
            }
        }
        return out;
    }

    // For each slot, whether the test holds.
    std::string flags(const std::function<bool(int)>& test) {
        std::string out;
        // One digit per slot from the bottom: isnumber over 12, '12', 'x' gives 110, since a
        // string that converts counts as a number.
        for (int i = 1; i <= lua.gettop(); ++i) out += test(i) ? "1" : "0";
        return out;
    }

    LuaState lua;
};

// Each case starts on an empty stack, but the globals of the opening chunk last through all of
// them. The coroutine co can be run through only once, so a single case may resume it.
TEST_F(LuaServicesTest, EveryOperationDoesWhatItsCFunctionDoes) {
    // The table other takes the metatable of same because Lua 5.1 calls __eq and __lt only when
    // both operands have the same metamethod.
    ASSERT_EQ(run(R"lua(
        same = setmetatable({}, {__eq = function() return true end, __lt = function() return true end})
        other = setmetatable({}, getmetatable(same))
        shared = {}
        lazy = setmetatable({}, {__index = function(_, k) return k .. "!" end})
        function counter() local x = 1; return function() return x end end
        co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end)
    )lua"),
              "");
    // Every kind of value, for the type tests; a light userdata is pushed on top of them.
    const std::string kinds = "12, '12', 'x', print, function() end, true, nil, {}, co, newproxy()";
    // Its address is the light userdata of the type tests, and the cpcall case has storeSeven
    // write into it.
    int cell = 0;
    // The result alone: the values the case looked at are dropped.
    auto only = [&](std::string result) {
        // The argument is computed before this runs, so the flags still see the full stack.
        lua.settop(0);
        return result;
    };
    struct Case {
        std::string name;
        std::string values;  // Lua expressions put on the stack first
        std::function<std::string()> act;
        std::string expected;  // what `act` gives, then "|" and the stack
    };
    // In "return call, text" the comma operator runs the call for its effect and gives only the
    // text, as act must return a string.
    const std::vector<Case> cases = {
        {"settop grows with nils", "1", [&] { return lua.settop(3), ""s; }, "|1 nil nil"},
        {"settop drops values", "1, 2, 3", [&] { return lua.settop(-3), ""s; }, "|1"},
        {"insert", "1, 2, 3", [&] { return lua.insert(1), ""s; }, "|3 1 2"},
        {"replace", "1, 2, 3", [&] { return lua.replace(1), ""s; }, "|3 2"},
        {"isnumber", kinds,
         [&] { return lua.pushlightuserdata(&cell), only(flags([&](int i) { return lua.isnumber(i); })); },
         "11000000000|"},
        {"isfunction", kinds, [&] { return only(flags([&](int i) { return lua.isfunction(i); })); }, "0001100000|"},
        {"iscfunction", kinds, [&] { return only(flags([&](int i) { return lua.iscfunction(i); })); }, "0001000000|"},
        {"isuserdata", kinds,
         [&] { return lua.pushlightuserdata(&cell), only(flags([&](int i) { return lua.isuserdata(i); })); },
         "00000000011|"},
        {"islightuserdata", kinds,
         [&] { return lua.pushlightuserdata(&cell), only(flags([&](int i) { return lua.islightuserdata(i); })); },
         "00000000001|"},
        {"isboolean", kinds, [&] { return only(flags([&](int i) { return lua.isboolean(i); })); }, "0000010000|"},
        {"isthread", kinds, [&] { return only(flags([&](int i) { return lua.isthread(i); })); }, "0000000010|"},
        {"equal as ==", "1, 1.0, '1', same, other",
         [&] {
             // Slot 1 against all gives 11000: 1 equals 1.0 but not '1'. Slot 4 against all gives
             // 00011, the last digit through __eq.
             return only(flags([&](int i) { return lua.equal(1, i); }) + flags([&](int i) { return lua.equal(4, i); }));
         },
         "1100000011|"},
        {"lessthan as <", "1, 2, 'a', 'b', same, other",
         [&] {
             // The digits in turn: 1 < 2 holds, 2 < 1 does not, 'a' < 'b' holds, same < other
             // holds through __lt, and the empty slot 9 gives 0 instead of an error.
             return only(std::to_string(lua.lessthan(1, 2)) + std::to_string(lua.lessthan(2, 1)) +
                         std::to_string(lua.lessthan(3, 4)) + std::to_string(lua.lessthan(5, 6)) +
                         std::to_string(lua.lessthan(1, 9)));
         },
         "10110|"},
        {"rawequal", "same, other, same",
         [&] { return only(std::to_string(lua.rawequal(1, 2)) + std::to_string(lua.rawequal(1, 3))); }, "01|"},
        {"tonumber", "'0x10', 'x', ' 2.5 '",
         [&] {
             // Hexadecimal text and surrounding spaces convert, and 'x' gives 0. The picture still
             // shows three strings, so reading a number leaves the slots unchanged.
             return std::to_string(lua.tonumber(1)) + " " + std::to_string(lua.tonumber(2)) + " " +
                    std::to_string(lua.tonumber(3));
         },
         "16.000000 0.000000 2.500000|'0x10' 'x' ' 2.5 '"},
        {"tointeger", "'42', 2^40", [&] { return std::to_string(lua.tointeger(1) + lua.tointeger(2)); },
         "1099511627818|'42' 1099511627776"},
        {"toboolean", "nil, false, 0, ''", [&] { return only(flags([&](int i) { return lua.toboolean(i); })); },
         "0011|"},
        {"tocfunction", "print, function() end",
         [&] {
             // A function written in Lua has no C pointer, hence the second digit 0.
             return only(std::to_string(lua.tocfunction(1) != nullptr) + std::to_string(lua.tocfunction(2) != nullptr));
         },
         "10|"},
        {"touserdata", "{}",
         [&] {
             // The pushed pointer comes back unchanged from slot 2, while the table in slot 1
             // gives null.
             lua.pushlightuserdata(&cell);
             return std::to_string(lua.touserdata(2) == &cell) + std::to_string(lua.touserdata(1) == nullptr);
         },
         "11|table userdata"},
        {"tothread", "co, {}",
         [&] { return std::to_string(lua.tothread(1)->status()) + std::to_string(lua.tothread(2).has_value()); },
         "00|thread table"},
        {"topointer", "shared, shared, {}",
         [&] {
             // Two references to one table have the same address, and a separate table has
             // another.
             return std::to_string(lua.topointer(1) == lua.topointer(2)) +
                    std::to_string(lua.topointer(1) == lua.topointer(3));
         },
         "10|table table table"},
        {"pushcfunction", "", [&] { return lua.pushcfunction(pushC), lua.call(0, 1).has_value() ? "failed"s : ""s; },
         "|'c'"},
        {"pushcclosure takes its upvalues from the stack", "0, 'up'",
         [&] { return lua.pushcclosure(pushFirstUpvalue, 1), lua.call(0, 1).has_value() ? "failed"s : ""s; },
         "|0 'up'"},
        {"pushthread", "", [&] { return std::to_string(lua.pushthread()); }, "1|thread"},
        {"createtable", "", [&] { return lua.createtable(4, 2), std::to_string(lua.objlen(1)); }, "0|table"},
        {"newuserdata", "",
         [&] {
             // The length of a userdata is its block size, so "1" for the matching address and
             // "16" make "116".
             void* block = lua.newuserdata(16);
             return std::to_string(block == lua.touserdata(1)) + std::to_string(lua.objlen(1));
         },
         "116|userdata"},
        {"setmetatable and getmetatable", "{}, {}",
         [&] {
             // With no metatable set, getmetatable pushes nothing. The new one is taken from the
             // top by setmetatable and pushed again by the second query, which leaves two tables.
             const bool before = lua.getmetatable(1);
             lua.setmetatable(1);
             return std::to_string(before) + std::to_string(lua.getmetatable(1));
         },
         "01|table table"},
        {"getfenv of a Lua function", "function() end",
         [&] { return lua.getfenv(1), std::to_string(lua.rawequal(2, globalsindex)); }, "1|function table"},
        {"setfenv", "function() end, 1",
         [&] {
             // The environment table is popped whether or not the target can take it: the number
             // in slot 2 gives 0, yet no table is left in the picture.
             lua.newtable();
             const bool function = lua.setfenv(1);
             lua.newtable();
             return std::to_string(function) + std::to_string(lua.setfenv(2));
         },
         "10|function 1"},
        {"getfield runs __index", "lazy", [&] { return lua.getfield(1, "a"), ""s; }, "|table 'a!'"},
        {"setfield then getfieldCString", "{}",
         [&] {
             // setfield takes the value from the top, so only the table and the value read back
             // remain.
             lua.pushstring("v");
             lua.setfield(1, "k");
             return lua.getfieldCString(1, "k"), ""s;
         },
         "|table 'v'"},
        {"setfieldCString on the globals", "",
         [&] {
             // globalsindex is a pseudo-index, so it works although the stack holds nothing but
             // the value.
             lua.pushinteger(5);
             lua.setfieldCString(globalsindex, "five");
             return lua.getfield(globalsindex, "five"), ""s;
         },
         "|5"},
        {"concat", "0, 'a', 1, 'b'", [&] { return lua.concat(3), ""s; }, "|0 'a1b'"},
        {"concat of none", "", [&] { return lua.concat(0), ""s; }, "|''"},
        {"cpcall", "",
         [&] {
             // The call is a statement of its own because the operands of + have no fixed order,
             // and cell must be read after storeSeven has run.
             const bool failed = lua.cpcall(storeSeven, &cell).has_value();
             return std::to_string(failed) + std::to_string(cell);
         },
         "07|"},
        {"cpcall failing", "", [&] { return lua.cpcall(failInC, nullptr)->message; }, "failed in C|"},
        {"status", "", [&] { return std::to_string(lua.status()); }, "0|"},
        {"newthread", "", [&] { return std::to_string(lua.newthread().gettop()); }, "0|thread"},
        {"resume and yield of a Lua coroutine", "",
         [&] {
             // The global co keeps the thread alive after its slot is popped.
             lua.getglobal("co");
             LuaStateRef thread = *lua.tothread(-1);
             lua.pop(1);
             thread.pushinteger(1);
             // The first resume passes a = 1 and yields 2 with status 1. The second passes 5 as
             // the result of the yield and finishes with 10 and status 0, so the text is "1", "2",
             // "0", "10".
             const int first = thread.resume(1);
             const std::string yielded = thread.tostring(-1);
             thread.pop(1);
             thread.pushinteger(5);
             const int second = thread.resume(1);
             return std::to_string(first) + yielded + std::to_string(second) + thread.tostring(-1);
         },
         "12010|"},
        {"getupvalue", "counter()",
         [&] {
             // Upvalue 1 is x and its value 1 is pushed. There is no upvalue 2, so "-" stands in
             // and nothing is pushed.
             const std::string name = lua.getupvalue(1, 1).value_or("none");
             return name + lua.getupvalue(1, 2).value_or("-");
         },
         "x-|function 1"},
        {"setupvalue", "counter()",
         [&] {
             // A value is taken only when the upvalue exists: "changed" goes into x, while the 0
             // meant for a missing one stays on the stack. Calling the function then returns the
             // new value.
             lua.pushstring("changed");
             const std::string name = lua.setupvalue(1, 1).value_or("none");
             lua.pushinteger(0);
             const std::string missing = lua.setupvalue(1, 2).value_or("-");
             lua.pushvalue(1);
             return name + missing + (lua.call(0, 1).has_value() ? "failed" : "");
         },
         "x-|function 0 'changed'"},
        {"getupvalue of a C function", "",
         [&] {
             // Upvalues of C functions have an empty name; the brackets tell that apart from
             // "none".
             lua.pushstring("up");
             lua.pushcclosure(pushFirstUpvalue, 1);
             return "[" + lua.getupvalue(1, 1).value_or("none") + "]";
         },
         "[]|function 'up'"},
        {"newmetatable", "",
         [&] {
             // The second call finds the name already registered, returns false and pushes the
             // existing table, so two tables are left.
             const bool made = lua.newmetatable("Kind");
             return std::to_string(made) + std::to_string(lua.newmetatable("Kind"));
         },
         "10|table table"},
        {"registerCFunction", "", [&] { return lua.registerCFunction("fromc", pushC), run("return fromc()"); }, "|'c'"},
        {"atpanic gives the panic function before", "",
         [&] {
             // The second atpanic puts the first handler back and returns the one it replaces, so
             // the state ends as it began.
             const LuaCFunction before = lua.atpanic(pushC);
             return std::to_string(lua.atpanic(before) == pushC);
         },
         "1|"},
        {"gc", "", [&] { return std::to_string(lua.gc(GCCONTROL::GCCOUNT) > 0); }, "1|"},
    };
    for (const Case& c : cases) {
        lua.settop(0);
        if (!c.values.empty()) {
            // An assertion that ends the test, as act would otherwise work on slots that were
            // never filled.
            ASSERT_EQ(run("return " + c.values), "") << c.name;
        }
        // Stored first because act changes the stack that picture reads, and within one expression
        // their order would not be fixed.
        const std::string result = c.act();
        EXPECT_EQ(result + "|" + picture(), c.expected) << c.name;
    }
}

// The cases share one stack of two tables and a nil, so each failure must leave it fit for the
// next case. Both tables have one metatable, which lets __eq and __lt run.
TEST_F(LuaServicesTest, ProtectedOperationsFailWithTheStackAsItWas) {
    // Level 0 makes error add no position, so the messages can be compared whole.
    ASSERT_EQ(run(R"lua(
        local fails = function() error("metamethod failed", 0) end
        local mt = {__index = fails, __newindex = fails, __eq = fails, __lt = fails}
        return setmetatable({}, mt), setmetatable({}, mt), nil
    )lua"),
              "");
    struct Case {
        std::string name;
        std::function<void()> act;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"getfield of __index", [&] { lua.getfield(1, "k"); }, "metamethod failed"},
        {"setfield of __newindex",
         [&] {
             lua.pushinteger(1);
             lua.setfield(1, "k");
         },
         "metamethod failed"},
        {"equal of __eq", [&] { lua.equal(1, 2); }, "metamethod failed"},
        {"lessthan of __lt", [&] { lua.lessthan(1, 2); }, "metamethod failed"},
        {"getfield of nil", [&] { lua.getfield(3, "k"); }, "attempt to index a nil value"},
        {"concat of a table", [&] { lua.concat(3); }, "attempt to concatenate a table value"},
        {"lessthan of a table and nil", [&] { lua.lessthan(2, 3); }, "attempt to compare table with nil"},
    };
    for (const Case& c : cases) {
        const int top = lua.gettop();
        try {
            c.act();
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const LuaError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        lua.settop(top);  // the value setfield would have taken stays
        // settop would refill lost slots with nil, so a table dropped by the failed operation
        // shows up here.
        EXPECT_EQ(picture(), "table table nil") << c.name;
    }
}

// Inside a native C function that Lua calls, the binding's errors are Lua's own: a script's pcall
// catches the error value itself, and argerror raises. Host code gets them as it always does.
TEST_F(LuaServicesTest, InsideANativeCFunctionErrorsAreLuasOwn) {
    ASSERT_EQ(run(R"lua(
        problem = {}
        local fails = function() error(problem) end
        local mt = {__index = fails, __newindex = fails, __eq = fails, __lt = fails, __concat = fails}
        failing, other = setmetatable({}, mt), setmetatable({}, mt)
        function raises() error(problem) end
        function givesATable() return {} end
    )lua"),
              "");
    struct Case {
        std::string name;
        LuaCFunction native;
        std::string caught;  // "problem" for the error value itself
    };
    const std::vector<Case> cases = {
        {"getfield", [](lua_State* state) { return LuaStateRef(state).getfield(1, "k"), 1; }, "problem"},
        {"setfield",
         [](lua_State* state) {
             LuaStateRef call(state);
             call.pushinteger(1);
             call.setfield(1, "k");
             return 0;
         },
         "problem"},
        {"equal", [](lua_State* state) { return LuaStateRef(state).equal(1, 2) ? 1 : 0; }, "problem"},
        {"lessthan", [](lua_State* state) { return LuaStateRef(state).lessthan(1, 2) ? 1 : 0; }, "problem"},
        {"concat", [](lua_State* state) { return LuaStateRef(state).concat(2), 1; }, "problem"},
        {"getDottedGlobal", [](lua_State* state) { return LuaStateRef(state).getDottedGlobal("failing.k"), 1; },
         "problem"},
        {"callLuaProcedure", [](lua_State* state) { return LuaStateRef(state).callLuaProcedure("raises"), 0; },
         "problem"},
        {"callLuaFunction of another kind",
         [](lua_State* state) { return (void)LuaStateRef(state).callLuaFunction<std::string>("givesATable"), 0; },
         "Incorrect result type (string expected, got table)"},
        {"argerror", [](lua_State* state) { return LuaStateRef(state).argerror(1, "custom"); },
         "test:2: bad argument #1 to 'native' (custom)"},
    };
    const std::string caller = R"lua(
        local ok, err = pcall(function() return native(failing, other) end)
        assert(not ok, "no error")
        return err == problem and "problem" or tostring(err)
    )lua";
    for (const Case& c : cases) {
        lua.registerCFunction("native", c.native);
        EXPECT_EQ(run(caller), "") << c.name;
        EXPECT_EQ(lua.gettop() == 1 ? lua.tostring(1) : picture(), c.caught) << c.name;
        lua.settop(0);
    }
    // The same inside a host function, which takes the error as a text.
    for (const auto& [name, caught] : std::vector<std::pair<std::string, std::string>>{
             {"getfield", "(error object is a table value)"}, {"argerror", "bad argument #1 to '?' (custom)"}}) {
        lua.registerRawHostFunction("native", [argumentError = name == "argerror"](LuaStateRef call) {
            if (argumentError) return call.argerror(1, "custom");
            call.getfield(1, "k");
            return 1;
        });
        EXPECT_EQ(run(caller), "") << name;
        EXPECT_EQ(lua.gettop() == 1 ? lua.tostring(1) : picture(), caught) << name;
        lua.settop(0);
    }
}

// Each case starts with a single integer on the stack, and the indices and counts are chosen
// against that. For example, settop(-2) would just empty it, so -3 is the first value that goes
// below.
TEST_F(LuaServicesTest, MisusesAreRefusedBeforeLuaSeesThem) {
    // A separate state with its own heap; a value moved between the two would belong to the wrong
    // collector.
    LuaState other;
    // 256 upvalues is one more than a Lua C closure can hold. The name with a NUL needs the s
    // suffix, without which the literal would end at "a".
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"settop below the stack", [&] { lua.settop(-3); }},
        {"setmetatable with a number on top", [&] { lua.setmetatable(1); }},
        {"setmetatable of no value",
         [&] {
             // A table on top makes the call valid but for its target, the empty slot 5.
             lua.newtable();
             lua.setmetatable(5);
         }},
        {"setfenv without a table", [&] { lua.setfenv(1); }},
        {"pushcclosure of more upvalues than values", [&] { lua.pushcclosure(pushC, 3); }},
        {"pushcclosure of no function", [&] { lua.pushcfunction(nullptr); }},
        {"pushcclosure of 256 upvalues", [&] { lua.pushcclosure(pushC, 256); }},
        {"createtable of a negative size", [&] { lua.createtable(-1, 0); }},
        {"concat of more values than there are", [&] { lua.concat(5); }},
        {"xmove to another state", [&] { lua.xmove(other, 1); }},
        {"resume without its arguments", [&] { lua.newthread().resume(2); }},
        {"newmetatable with a NUL", [&] { lua.newmetatable("a\0b"s); }},
        {"dump of a C function",
         [&] {
             // The writer does nothing, so the refusal can only come from the kind of function.
             lua.pushcfunction(pushC);
             lua.dump([](std::string_view) {});
         }},
    };
    for (const auto& [name, act] : cases) {
        lua.settop(0);
        lua.pushinteger(1);
        EXPECT_THROW(act(), std::invalid_argument) << name;
    }
    // Moving between threads of one state is allowed.
    lua.settop(0);
    // The thread's own slot on the stack keeps it from being collected while it is in use.
    LuaStateRef thread = lua.newthread();
    lua.pushstring("moved");
    lua.xmove(thread, 1);
    EXPECT_EQ(thread.tostring(-1), "moved");
}

// The callees are made in C++ and then tried from a script, where errors must arrive as ordinary
// Lua errors that pcall can catch.
TEST_F(LuaServicesTest, HostFunctionsBecomeCFunctions) {
    // Arguments are converted to the lambda's parameter types: "x" and 21 give "x42", and a table
    // for the string is refused with an argument error.
    lua.makeCFunction([](std::string a, std::int64_t b) { return a + std::to_string(b * 2); });
    lua.setglobal("typed");
    // One function shows both ways to fail: with an argument it throws a C++ exception whose text
    // becomes the Lua message, without one it raises an argument error.
    lua.wrapCFunction([](LuaStateRef call) {
        if (call.gettop() > 0) throw std::runtime_error("host failure");
        return call.argerror(2, "custom");
    });
    lua.setglobal("raw");
    // The yielded string goes to the resumer, and what the next resume passes becomes the result
    // of yields() in the script, hence "after resumed".
    lua.wrapCFunction([](LuaStateRef call) {
        call.pushstring("yielded");
        return call.yield(1);
    });
    lua.setglobal("yields");
    // Functions are called through pcall, which gives them no name, so the messages say '?'. The
    // last yield must fail because Lua 5.1 cannot yield across pcall.
    EXPECT_EQ(run(R"lua(
        assert(type(typed) == "function" and type(raw) == "function")
        assert(typed("x", 21) == "x42")
        local ok, message = pcall(typed, {})
        assert(not ok and message == "bad argument #1 to '?' (string expected, got table)", message)
        ok, message = pcall(raw, 1)
        assert(not ok and message == "host failure", message)
        ok, message = pcall(raw)
        assert(not ok and message == "bad argument #2 to '?' (custom)", message)
        local co = coroutine.create(function() local got = yields() return "after " .. got end)
        local ok1, first = coroutine.resume(co)
        assert(ok1 and first == "yielded", tostring(first))
        local ok2, second = coroutine.resume(co, "resumed")
        assert(ok2 and second == "after resumed", tostring(second))
        ok, message = pcall(yields)
        assert(not ok and message:find("yield across"), message)
        -- The upvalue holding the host function is out of a script's reach.
        assert(select("#", debug.getupvalue(typed, 1)) == 0)
    )lua"),
              "");
    // Each setglobal took its function and the chunk returned nothing.
    EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(LuaServicesTest, ChunksLoadAndDumpThroughHostCallbacks) {
    // An empty piece ends the input. The doubled backslashes leave the escapes for Lua to read, so
    // the bytes 0 and 255 become part of the compiled constant.
    std::vector<std::string> pieces = {"return function(a) ", "return a .. '\\0\\255' ", "end", ""};
    size_t next = 0;
    // at() throws if the reader is asked for more after the empty piece.
    ASSERT_FALSE(lua.load([&] { return pieces.at(next++); }, "=pieces"));
    // Running the chunk replaces it with the inner function, which is the one dumped below.
    ASSERT_FALSE(lua.call(0, 1));
    std::string written;
    // The writer may be called many times, so the pieces are appended. The function stays on top,
    // which lets the next line dump it again for comparison.
    lua.dump([&](std::string_view piece) { written.append(piece); });
    EXPECT_EQ(written, lua.dump());
    lua.pop(1);
    ASSERT_FALSE(lua.load(written, "=dumped"));
    lua.pushstring("x");
    ASSERT_FALSE(lua.call(1, 1));
    // The s suffix keeps the NUL in the expected text, so the comparison covers the bytes after
    // it.
    EXPECT_EQ(lua.tostring(-1), "x\0\xff"s);
    lua.settop(0);

    // A compile error comes back as a failure; a failing callback is raised, the stack as it was.
    next = 0;
    // The reader lambdas hold pieces and next by reference, so both are reset before the next
    // load.
    pieces = {"return = ", ""};
    const std::optional<LuaFailure> failure = lua.load([&] { return pieces.at(next++); }, "=bad");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "bad:1: unexpected symbol near '='");
    // If a failed read passed for the end of input, "return 1" would compile and "x = " would give
    // a syntax error. In both cases the reader's own exception must come out instead.
    for (const std::string& first : {"return 1"s, "x = "s}) {
        bool called = false;
        EXPECT_THROW(lua.load(
                         [&] {
                             if (called) throw std::runtime_error("reader failed");
                             called = true;
                             return first;
                         },
                         "=failing"),
                     std::runtime_error)
            << first;
        EXPECT_EQ(lua.gettop(), 0) << first;
    }
    ASSERT_EQ(run("return function() end"), "");
    EXPECT_THROW(lua.dump([](std::string_view) { throw std::runtime_error("writer failed"); }), std::runtime_error);
    // The function is still there after the failed dump, with nothing added.
    EXPECT_EQ(lua.gettop(), 1);
}

TEST_F(LuaServicesTest, LoadfileTakesTheFileWhole) {
    TempDir dir;
    // The stream is a temporary, so the file is flushed and closed before loadfile opens it.
    std::ofstream(dir.file("chunk.lua"), std::ios::binary) << "return 'a\\0b', ..."s;
    ASSERT_FALSE(lua.loadfile(dir.file("chunk.lua")));
    // The argument reaches the chunk as "...", so the 3 comes back after the string.
    lua.pushinteger(3);
    ASSERT_FALSE(lua.call(1, multret));
    EXPECT_EQ(picture(), "'a\0b' 3"s);
    lua.settop(0);
    std::ofstream(dir.file("broken.lua")) << "x = = 1";
    // A syntax error is returned as a failure that names the file, while a file that cannot be
    // opened throws std::system_error.
    const std::optional<LuaFailure> failure = lua.loadfile(dir.file("broken.lua"));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message.find("broken.lua"), std::string::npos) << failure->message;
    EXPECT_THROW(lua.loadfile(dir.file("missing.lua")), std::system_error);
    // Neither failure leaves anything on the stack.
    EXPECT_EQ(lua.gettop(), 0);
}

}  // namespace
}  // namespace quelvane
