/*
 * Runs a Lua state from the host side and the script side together and checks what crosses between
 * them: values, host functions, errors, compiled chunks and stack slots. All tests but the one on
 * closing a state use a fixture that owns a state with the standard libraries open. They mostly
 * register host functions or push values first, then run a snippet through the fixture's
 * `outcome`, so that a failed assert inside Lua comes back as text a gtest comparison can print.
 * Results return through stack slots or through Lua globals. Many tests end on the stack height,
 * because a leftover slot would shift the absolute indices used by later steps.
 */
#include "Scripting/LuaModded.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelvane {
namespace {

using namespace std::string_literals;

// Lua helpers shared by the snippets: `fails(expected, f, ...)` checks that f(...) raises exactly
// the message `expected`.
constexpr const char* luaHelpers = R"lua(
function fails(expected, f, ...)
    local ok, message = pcall(f, ...)
    assert(not ok, "no error, expected " .. expected)
    assert(message == expected, "got error " .. tostring(message) .. ", expected " .. expected)
end
)lua";

class LuaModdedTest : public ::testing::Test {
protected:
    // The libraries have to be open before a snippet calls `fails`, which relies on pcall, assert
    // and tostring. EXPECT is used because gtest's ASSERT macros need a function returning void,
    // which a constructor is not.
    LuaModdedTest() {
        lua.openlibs();
        EXPECT_EQ(outcome(luaHelpers), "ok");
    }

    // Runs a chunk named "test"; "ok", or the failure's message.
    std::string outcome(std::string_view code) {
        // The optional holds a failure, so an empty one means success. The "=" tells Lua to use
        // the rest of the chunk name as it is, which is why messages in the tests read "test:2:
        // ..." with no quoting around the name.
        if (auto failure = lua.load(code, "=test")) return "load failed: " + failure->message;
        // A successful load left the function on the stack; this call consumes it and keeps no
        // results, so a passing snippet leaves the height as it found it.
        if (auto failure = lua.call(0, 0)) return "failed: " + failure->message;
        return "ok";
    }

    // gtest builds a new fixture object for each test, so globals and metatables changed by one
    // test do not reach the next.
    LuaState lua;
};

// Each value is pushed by the host, stored in the global v and compared by Lua itself, so the
// check does not depend on the host's own reading functions.
TEST_F(LuaModdedTest, HostValuesReachLuaUnchanged) {
    struct Case {
        std::string name;
        std::function<void(LuaStateRef)> push;
        std::string check;  // a Lua expression on the global v
    };
    // The numbers sit at edges: 1099511627777 is 2^40 + 1 and would become 1 if cut to 32 bits,
    // while -2^53 is at the end of the range in which a double holds each integer exactly. The `s`
    // suffix keeps the bytes after a NUL, so "a\0b\xe9\xff"s has length 5.
    const std::vector<Case> cases = {
        {"nil", [](LuaStateRef l) { l.pushnil(); }, "v == nil"},
        {"true", [](LuaStateRef l) { l.pushboolean(true); }, "v == true"},
        {"false", [](LuaStateRef l) { l.pushboolean(false); }, "v == false"},
        {"integer past 32 bits", [](LuaStateRef l) { l.pushinteger(1099511627777); }, "v == 2^40 + 1"},
        {"negative 2^53", [](LuaStateRef l) { l.pushinteger(-9007199254740992); }, "v == -2^53"},
        {"float", [](LuaStateRef l) { l.pushnumber(0.1); }, "v == 0.1"},
        {"empty text", [](LuaStateRef l) { l.pushstring(""); }, "v == ''"},
        {"text with NUL and high bytes", [](LuaStateRef l) { l.pushstring("a\0b\xe9\xff"s); },
         "#v == 5 and v == 'a\\0b\\233\\255'"},
        {"generic push", [](LuaStateRef l) { l.push("x\0y"s); }, "v == 'x\\0y'"},
    };
    for (const Case& c : cases) {
        c.push(lua);
        lua.setglobal("v");
        EXPECT_EQ(outcome("assert(" + c.check + ")"), "ok") << c.name;
    }
    // Each setglobal took the value pushed before it, so nothing may remain after the loop.
    EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(LuaModdedTest, LuaValuesReachHostUnchanged) {
    // 2^40 is 1099511627776, so 2^40 * 3 + 7 is 3298534883335, far past 32 bits but still exact in
    // a double. The text carries a NUL and two high bytes to show that its length is kept.
    ASSERT_FALSE(lua.load("return 2^40 * 3 + 7, -2^53, 0.1, 'a\\0\\233\\255', true, false", "=test"));
    // multret keeps all six results, which puts them at the absolute indices 1 to 6.
    ASSERT_FALSE(lua.call(0, multret));
    ASSERT_EQ(lua.gettop(), 6);
    EXPECT_EQ(lua.peek<std::int64_t>(1), 3298534883335);
    EXPECT_EQ(lua.peek<std::int64_t>(2), -9007199254740992);
    EXPECT_EQ(lua.peek<double>(3), 0.1);
    EXPECT_EQ(lua.peek<std::string>(4), "a\0\xe9\xff"s);
    EXPECT_EQ(lua.tostring(4), "a\0\xe9\xff"s);
    EXPECT_EQ(lua.objlen(4), 4u);
    EXPECT_EQ(lua.peek<bool>(5), true);
    EXPECT_EQ(lua.peek<bool>(6), false);
}

TEST_F(LuaModdedTest, PeekTakesOnlyValuesOfItsKind) {
    ASSERT_FALSE(lua.load("return '42', 'x', nil, 0, false, 3.75, {}", "=test"));
    ASSERT_FALSE(lua.call(0, multret));
    struct Case {
        int index;
        std::optional<std::int64_t> integer;
        std::optional<double> number;
        std::optional<std::string> text;
        std::optional<bool> boolean;
    };
    // Numbers and numeric text convert both ways, as in Lua: '42' at index 1 reads as 42, and 3.75
    // at index 6 reads as the text "3.75" and as the integer 3, with the fraction dropped.
    // Booleans do not convert at all, so nil at index 3 gives no value instead of false, and false
    // at index 5 is neither a number nor text.
    const std::vector<Case> cases = {
        {1, 42, 42.0, "42", std::nullopt},
        {2, std::nullopt, std::nullopt, "x", std::nullopt},
        {3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {5, std::nullopt, std::nullopt, std::nullopt, false},
        {6, 3, 3.75, "3.75", std::nullopt},
        {7, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {8, std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // beyond the top
        {4, 0, 0.0, "0", std::nullopt},  // last: reading it as text turns the slot into a string
    };
    // The text is read last for each index because that read can change the slot; the number and
    // type checks before it must still see the value the script returned.
    for (const Case& c : cases) {
        EXPECT_EQ(lua.peek<std::int64_t>(c.index), c.integer) << c.index;
        EXPECT_EQ(lua.peek<double>(c.index), c.number) << c.index;
        EXPECT_EQ(lua.peek<bool>(c.index), c.boolean) << c.index;
        EXPECT_EQ(lua.isstring(c.index), c.text.has_value()) << c.index;
        EXPECT_EQ(lua.peek<std::string>(c.index), c.text) << c.index;
    }
    // The script returned the number 0 here; the type is now string because the loop read the slot
    // as text.
    EXPECT_EQ(lua.typeAt(4), LUATYPE::TSTRING);
    EXPECT_EQ(lua.typeAt(8), LUATYPE::TNONE);
    // Where peek answers an empty optional for a table, tostring throws, so callers of tostring
    // need no check of their own.
    EXPECT_THROW(lua.tostring(7), std::invalid_argument);
}

// toString gives the host enumerator's name and typeName gives Lua's wording, which is the one
// seen in error messages. The two differ: TNONE is "no value" in Lua, and light userdata shares
// the word "userdata" with full userdata.
TEST_F(LuaModdedTest, TypesHaveTheirOwnAndLuasNames) {
    EXPECT_EQ(toString(LUATYPE::TTABLE), "TTABLE");
    EXPECT_EQ(toString(LUATYPE::TNONE), "TNONE");
    EXPECT_EQ(lua.typeName(LUATYPE::TNONE), "no value");
    EXPECT_EQ(lua.typeName(LUATYPE::TLIGHTUSERDATA), "userdata");
    EXPECT_GT(lua.gc(GCCONTROL::GCCOUNT), 0);
}

// The parameter types of each lambda decide which Lua values are accepted, and its return type
// decides what is pushed. The lambdas capture local variables by reference, which works because
// the snippet runs before those locals go out of scope.
TEST_F(LuaModdedTest, TypedHostFunctionsTakeArgumentsAndGiveOneResult) {
    int joins = 0;
    std::vector<std::string> notes;
    lua.registerHostFunction("join", [&](std::string a, std::string b) {
        ++joins;
        return a + "|" + b;
    });
    lua.registerHostFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    lua.registerHostFunction("negate", [](bool b) { return !b; });
    lua.registerHostFunction("half", [](double d) { return d / 2; });
    lua.registerHostFunction("note", [&](const std::string& text) { notes.push_back(text); });
    // Arguments follow Lua's conversions, so add takes "1" as a number and join takes 2.5 as text,
    // and surplus arguments are dropped. A function returning void still yields exactly one
    // result, nil, which select('#', ...) tells apart from no result. The last asserts fix the
    // representation: each function is a userdata called through the __call of one shared
    // metatable.
    EXPECT_EQ(outcome(R"lua(
        assert(join("a\0", "\233") == "a\0|\233")
        assert(join(1, 2.5) == "1|2.5")
        assert(join("a", "b", "extra") == "a|b")
        assert(add(2^40, "1") == 2^40 + 1)
        assert(negate(false) == true)
        assert(half(3) == 1.5)
        assert(select('#', note("x")) == 1 and note("y") == nil)
        assert(coroutine.wrap(function() return join("in", "coroutine") end)() == "in|coroutine")
        fails("bad argument #2 to '?' (string expected, got no value)", join, "a")
        fails("bad argument #1 to '?' (string expected, got table)", join, {}, "b")
        fails("bad argument #1 to '?' (string expected, got nil)", join, nil, "b")
        fails("bad argument #1 to '?' (number expected, got boolean)", add, true, 1)
        fails("bad argument #2 to '?' (number expected, got string)", add, 1, "x")
        fails("bad argument #1 to '?' (boolean expected, got nil)", negate, nil)
        assert(type(join) == "userdata")
        assert(type(getmetatable(join).__call) == "function")
        assert(getmetatable(join) == getmetatable(add))
    )lua"),
              "ok");
    // Four calls got as far as the body: three plain ones and the one in the coroutine. The three
    // join calls with a bad argument raised before it ran.
    EXPECT_EQ(joins, 4);
    EXPECT_EQ(notes, (std::vector<std::string>{"x", "y"}));
}

TEST_F(LuaModdedTest, RawHostFunctionsGiveTheirResultsOrTheirError) {
    // A raw function sees its arguments from index 1 and returns how many values on top of the
    // stack are its results. With arguments 1 and 2, pushvalue gives 1, 2, 1 and remove gives 2,
    // 1, so gettop reports two results in swapped order.
    lua.registerRawHostFunction("swap", [](LuaStateRef l) {
        l.pushvalue(1);
        l.remove(1);
        return l.gettop();
    });
    // A negative count means failure: the value on top of the stack becomes the Lua error, raised
    // without a position prefix.
    lua.registerRawHostFunction("refuse", [](LuaStateRef l) {
        l.pushstring("refused");
        return -1;
    });
    // The script calls this with no arguments, so the stack is empty and a claim of three results
    // has to be refused instead of handing over slots that do not exist.
    lua.registerRawHostFunction("overclaim", [](LuaStateRef) { return 3; });
    EXPECT_EQ(outcome(R"lua(
        local a, b = swap(1, 2)
        assert(a == 2 and b == 1)
        fails("refused", refuse)
        fails("host function gave more results than it pushed", overclaim)
    )lua"),
              "ok");
}

TEST_F(LuaModdedTest, HostExceptionBecomesLuaErrorWithItsMessage) {
    lua.registerHostFunction("broken", []() -> std::string { throw std::runtime_error("broken: no data"); });
    // The exception text holds a NUL, and what() returns a C string, so the script sees only the
    // part before it, "raw".
    lua.registerRawHostFunction("brokenRaw", [](LuaStateRef) -> int { throw std::out_of_range("raw\0broken"s); });
    EXPECT_EQ(outcome(R"lua(
        fails("broken: no data", broken)
        fails("raw", brokenRaw)
        assert(pcall(broken) == false)
    )lua"),
              "ok");
    // The same exception with no pcall in the script travels on to the host's protected call,
    // which turns it into a failure value. Status 2 is Lua's runtime error.
    ASSERT_FALSE(lua.load("broken()", "=test"));
    const std::optional<LuaFailure> failure = lua.call(0, 0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 2);
    EXPECT_EQ(failure->message, "broken: no data");
    EXPECT_EQ(lua.gettop(), 0);
}

// A Lua error raised inside host code unwinds through it as an exception the host does not
// catch, running its destructors; the script's pcall gets it.
TEST_F(LuaModdedTest, LuaErrorPassesThroughHostCodeToTheScript) {
    lua.registerRawHostFunction("misuse", [](LuaStateRef l) {
        // A string of 100 characters is too long to be kept inside the string object, so it owns
        // heap memory that only its destructor gives back.
        const std::string held(100, 'x');  // freed on the way out, or the sanitizer reports it
        l.newtable();
        l.pushnil();
        l.pushstring(held);
        // At this point the table is at -3, the nil key at -2 and the text at -1. Lua refuses nil
        // as a key, so this line raises and the return below is not reached.
        l.rawset(-3);
        return 0;
    });
    EXPECT_EQ(outcome(R"lua(
        local ok, message = pcall(misuse)
        assert(not ok and message == "table index is nil", message)
    )lua"),
              "ok");
}

TEST_F(LuaModdedTest, ScriptErrorInsideHostCallbackReachesTheScript) {
    // Calls back into Lua by name while Lua is already running this function, so two levels of
    // calls are nested and an error from the inner one has to cross the host code between them.
    lua.registerRawHostFunction("callback", [](LuaStateRef l) {
        const std::string name = l.tostring(1);
        l.pushstring(l.callLuaFunction<std::string>(name, "arg"));
        return 1;
    });
    EXPECT_EQ(outcome(R"lua(
        function good(a) return "fine " .. a end
        function bad() error("inner failure") end
        assert(callback("good") == "fine arg")
        fails("test:3: inner failure", callback, "bad")
        fails("Incorrect result type (string expected, got nil)", callback, "print")
        assert(callback("good") == "fine arg")
    )lua"),
              "ok");
}

TEST_F(LuaModdedTest, MetatableOnGlobalTableDoesNotReachHostLookups) {
    // From here on, any script access to an undefined global raises, and so does creating one. The
    // host steps below succeed only if they go past these two metamethods.
    EXPECT_EQ(outcome(R"lua(
        setmetatable(_G, {
            __index = function(_, k) error("no global " .. k, 2) end,
            __newindex = function(_, k) error("globals are closed: " .. k, 2) end,
        })
    )lua"),
              "ok");
    lua.pushstring("set by host");
    // A store that honoured __newindex would raise "globals are closed" here.
    lua.setglobal("fromHost");
    lua.getglobal("missing");
    EXPECT_TRUE(lua.isnil(-1));
    lua.pop(1);
    lua.registerHostFunction("late", []() { return "registered late"s; });
    EXPECT_EQ(outcome("assert(fromHost == 'set by host' and late() == 'registered late')"), "ok");
    EXPECT_EQ(lua.callLuaFunction<std::string>("string.upper", "abc"), "ABC");
    // A dotted path does run __index, unlike the plain getglobal above, so the script's own error
    // comes out as a LuaError. The message is searched rather than compared, since a position may
    // stand before it.
    try {
        lua.getDottedGlobal("missing.field");
        ADD_FAILURE() << "no error";
    } catch (const LuaError& e) {
        EXPECT_NE(std::string(e.what()).find("no global missing"), std::string::npos) << e.what();
    }
    // Scripts must still meet the closed table. Level 2 in error() blames the function that read
    // the global, hence the "test:1:" prefix.
    EXPECT_EQ(outcome("fails('test:1: no global other', function() return other end)"), "ok");
    EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(LuaModdedTest, HostFunctionMetamethodsCalledByHandAreCheckedAndHarmless) {
    // The use count of this pointer shows whether the host functions still hold their captures:
    // each stored lambda keeps one copy.
    auto token = std::make_shared<int>(0);
    lua.registerHostFunction("f", [token](std::string s) { return s + "!"; });
    // Releases itself through Lua while it runs, then still uses what it holds.
    lua.registerRawHostFunction("selfRelease", [token](LuaStateRef l) {
        l.callLuaProcedure("releaseSelf");
        l.pushinteger(*token);
        return 1;
    });
    // The metamethods are reached by hand with foreign userdata, plain values and no argument, and
    // each is turned down with an error naming what it got. `forged` carries the genuine metatable
    // and is still refused, so the metatable alone does not prove a host function. selfRelease
    // returns 0, the value of the token it reads after its own release, and releasing f twice is
    // no error while calling it afterwards is.
    EXPECT_EQ(outcome(R"lua(
        local mt = getmetatable(f)
        assert(mt.__call(f, "x") == "x!")
        fails("bad argument #1 to '__call' (host function expected, got userdata)", mt.__call, io.stdout)
        fails("bad argument #1 to '__call' (host function expected, got string)", mt.__call, "f")
        fails("bad argument #1 to '__call' (host function expected, got no value)", mt.__call)
        fails("bad argument #1 to '__gc' (host function expected, got userdata)", mt.__gc, newproxy())
        fails("bad argument #1 to '__gc' (host function expected, got number)", mt.__gc, 5)
        local forged = newproxy()
        debug.setmetatable(forged, mt)
        fails("bad argument #1 to '__call' (host function expected, got userdata)", forged)
        debug.setmetatable(forged, nil)  -- else its collection would raise from the collector
        function releaseSelf() mt.__gc(selfRelease) end
        assert(selfRelease() == 0)
        fails("host function called after it was released", selfRelease)
        mt.__gc(f)
        mt.__gc(f)
        fails("host function called after it was released", f, "x")
    )lua"),
              "ok");
    // Both functions were released by explicit __gc calls, so only the local copy remains although
    // the state is still open.
    EXPECT_EQ(token.use_count(), 1);
}

// Ownership test: closing the state has to destroy the captures of all registered functions,
// including those whose finaliser a script has taken away.
TEST(LuaStateTest, ClosingFreesEveryHostFunction) {
    auto token = std::make_shared<int>(0);
    {
        LuaState lua;
        lua.openlibs();
        for (int i = 0; i < 50; ++i) lua.registerHostFunction("f" + std::to_string(i), [token]() { return *token; });
        ASSERT_FALSE(lua.load("f1 = nil; collectgarbage()", "=test"));
        ASSERT_FALSE(lua.call(0, 0));
        // Fifty functions and the local pointer made 51 owners; dropping f1 and collecting leaves
        // 49 functions plus the local one.
        EXPECT_EQ(token.use_count(), 50);
        // A script that takes "__gc" away cannot keep the others from being freed.
        ASSERT_FALSE(lua.load("getmetatable(f0).__gc = nil", "=test"));
        ASSERT_FALSE(lua.call(0, 0));
    }
    // Read after the block, because the state closes when `lua` goes out of scope there.
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(LuaModdedTest, PanicTurnsUnprotectedErrorIntoException) {
    // Sets up a rawset with a nil key, this time with no protected call around it, so the error
    // has nowhere to go inside Lua and must reach the host as an exception.
    lua.newtable();
    lua.pushnil();
    lua.pushinteger(1);
    try {
        lua.rawset(-3);
        ADD_FAILURE() << "no error";
    } catch (const LuaError& e) {
        EXPECT_EQ(std::string(e.what()), "unprotected Lua error: table index is nil");
    }
    // The table, the key and the value are gone too: an unprotected error leaves an empty stack,
    // so callers cannot count on slots they had pushed before it.
    EXPECT_EQ(lua.gettop(), 0);

    // Script code that runs outside any protected call: a finaliser run by the host's collection.
    EXPECT_EQ(outcome(R"lua(
        local p = newproxy(true)
        getmetatable(p).__gc = function() error("failing finaliser") end
    )lua"),
              "ok");
    // The proxy became unreachable when its chunk ended, so this full collection runs its
    // finaliser and the error raised there surfaces from gc itself.
    EXPECT_THROW(lua.gc(GCCONTROL::GCCOLLECT), LuaError);
    EXPECT_EQ(outcome("assert(1 + 1 == 2)"), "ok");
}

TEST_F(LuaModdedTest, FailedCallsComeBackAsValues) {
    ASSERT_EQ(outcome(R"lua(
        function fails_plainly() error("boom") end
        function fails_with_table() error({}) end
        function fails_with_nothing() error() end
        function deep(n)
            if n == 0 then expected = debug.traceback("", 1); local _ = nil + 1 end
            deep(n - 1)
        end
    )lua"),
              "ok");
    struct Case {
        std::string function;
        std::string message;
    };
    // An error object that is not text has no message of its own, so the failure describes it by
    // type. error() with no argument raises nil.
    const std::vector<Case> cases = {
        {"fails_plainly", "test:2: boom"},
        {"fails_with_table", "(error object is a table value)"},
        {"fails_with_nothing", "(error object is a nil value)"},
    };
    // Both ways of calling must agree on status and message; they differ only in whether the
    // traceback is filled in.
    for (bool traceback : {false, true}) {
        for (const Case& c : cases) {
            // A marker under the function shows that a failed call removes the function and its
            // error but nothing beneath them.
            lua.pushstring("below");
            lua.getglobal(c.function);
            const std::optional<LuaFailure> failure = traceback ? lua.callWithTraceback(0, 0) : lua.call(0, 0);
            ASSERT_TRUE(failure) << c.function;
            EXPECT_EQ(failure->status, 2);
            EXPECT_EQ(failure->message, c.message);
            if (traceback) {
                // rfind with position 0 tests for a prefix. The text starts with a line break
                // because it is meant to be appended to a message.
                EXPECT_EQ(failure->traceback.rfind("\nstack traceback:\n\t[C]: in function 'error'\n\ttest:", 0), 0u)
                    << failure->traceback;
            } else {
                EXPECT_EQ(failure->traceback, "");
            }
            EXPECT_EQ(lua.gettop(), 1);
            EXPECT_EQ(lua.tostring(1), "below");
            lua.pop(1);
        }
    }
    // Worded exactly as Lua's own traceback from the failing function, the long middle elided.
    for (int depth : {0, 3, 30}) {
        lua.getglobal("deep");
        lua.pushinteger(depth);
        const std::optional<LuaFailure> failure = lua.callWithTraceback(1, 0);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "test:6: attempt to perform arithmetic on a nil value");
        lua.getglobal("expected");
        EXPECT_EQ(failure->traceback, lua.tostring(-1)) << depth;
        lua.pop(1);
    }
}

TEST_F(LuaModdedTest, SuccessfulCallLeavesItsResults) {
    // The chunk returns its arguments, so exactly two slots must remain: whatever the traceback
    // call needs on the stack for itself may not stay behind or shift the results.
    ASSERT_FALSE(lua.load("return ...", "=test"));
    lua.pushinteger(1);
    lua.pushstring("two");
    ASSERT_FALSE(lua.callWithTraceback(2, multret));
    ASSERT_EQ(lua.gettop(), 2);
    EXPECT_EQ(lua.peek<std::int64_t>(1), 1);
    EXPECT_EQ(lua.peek<std::string>(2), "two");
}

TEST_F(LuaModdedTest, LoadTakesTheWholeChunkOrReportsTheSyntaxError) {
    const std::optional<LuaFailure> failure = lua.load("x = = 1", "=chunk");
    ASSERT_TRUE(failure);
    // Status 3 is Lua's syntax error, as opposed to 2 for errors while running. The message is
    // moved into the failure, so the stack stays empty.
    EXPECT_EQ(failure->status, 3);
    EXPECT_EQ(failure->message, "chunk:1: unexpected symbol near '='");
    EXPECT_EQ(lua.gettop(), 0);

    // The source itself contains a NUL byte, so load must go by the length of the text; stopping
    // at the NUL would leave the long string open.
    ASSERT_FALSE(lua.load("return [[a\0b]] .. '\xe9'"s, "=test"));
    ASSERT_FALSE(lua.call(0, 1));
    EXPECT_EQ(lua.tostring(-1), "a\0b\xe9"s);
}

TEST_F(LuaModdedTest, DumpThenLoadRoundTripsAFunctionsBytes) {
    ASSERT_EQ(outcome("function pack(a, b) return a .. '\\0\\200' .. b end"), "ok");
    lua.getglobal("pack");
    // dump reads the function on top of the stack and leaves it there, which is why it is popped
    // separately.
    const std::string bytes = lua.dump();
    lua.pop(1);
    // Compiled chunks begin with the escape byte and "Lua". They also contain NUL bytes, so they
    // have to be carried with their length.
    EXPECT_EQ(bytes.substr(0, 4), "\x1bLua");
    EXPECT_NE(bytes.find('\0'), std::string::npos);

    ASSERT_FALSE(lua.load(bytes, "=dumped"));
    // Equal bytes mean that the name given to load, "=dumped", did not replace the chunk name
    // stored in the dump. In the result below, Lua's decimal \200 is the byte 0xc8.
    EXPECT_EQ(lua.dump(), bytes);
    lua.pushstring("x");
    lua.pushstring("y");
    ASSERT_FALSE(lua.call(2, 1));
    EXPECT_EQ(lua.tostring(-1), "x\0\xc8y"s);
    lua.pop(1);

    lua.registerHostFunction("host", []() {});
    // print is a C function and host is a userdata, so neither has Lua bytecode to write. The
    // value stays on the stack after the exception and must be popped.
    for (const char* notLua : {"print", "host"}) {
        lua.getglobal(notLua);
        EXPECT_THROW(lua.dump(), std::invalid_argument) << notLua;
        lua.pop(1);
    }
    EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(LuaModdedTest, DottedLookupIndexesAsLuaDoes) {
    ASSERT_EQ(outcome("lib = setmetatable({}, {__index = {answer = 42}})"), "ok");
    struct Case {
        std::string name;
        std::string check;  // a Lua expression on the global found
    };
    // Empty parts between dots are skipped, so "string..format" is the same path as
    // "string.format". A last part that is absent gives nil, and lib.answer is found through
    // __index.
    const std::vector<Case> cases = {
        {"string.format", "found == string.format"},
        {"string..format", "found == string.format"},
        {".string.format.", "found == string.format"},
        {"print", "found == print"},
        {"string.nosuch", "found == nil"},
        {"lib.answer", "found == 42"},
    };
    for (const Case& c : cases) {
        lua.getDottedGlobal(c.name);
        lua.setglobal("found");
        EXPECT_EQ(outcome("assert(" + c.check + ")"), "ok") << c.name;
    }
    // A name without a single part is an argument error, whereas indexing the nil found for
    // "nosuch" is an error raised by Lua.
    EXPECT_THROW(lua.getDottedGlobal(""), std::invalid_argument);
    EXPECT_THROW(lua.getDottedGlobal("..."), std::invalid_argument);
    EXPECT_THROW(lua.getDottedGlobal("nosuch.field"), LuaError);
    EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(LuaModdedTest, NamedCallsCheckTheirResult) {
    ASSERT_EQ(outcome(R"lua(
        function answer() return 42 end
        function nothing() end
        function gives_table() return {} end
        function record(s) recorded = s end
        function fail() error("procedure failed") end
    )lua"),
              "ok");
    EXPECT_EQ(lua.callLuaFunction<std::string>("string.format", "%d-%s", 5, "x"), "5-x");
    // The requested type decides the conversion: the number 42 is accepted as text and as an
    // integer, but asking for bool fails below because truthiness does not count.
    EXPECT_EQ(lua.callLuaFunction<std::string>("answer"), "42");
    EXPECT_EQ(lua.callLuaFunction<std::int64_t>("answer"), 42);
    lua.callLuaProcedure("record", "a\0b"s);
    EXPECT_EQ(outcome("assert(recorded == 'a\\0b')"), "ok");

    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // The first three calls run to the end and fail on their result; "fail" raises by itself, and
    // "string" names a table, which is found but cannot be called.
    const std::vector<Case> cases = {
        {[&] { lua.callLuaFunction<std::string>("nothing"); }, "Incorrect result type (string expected, got nil)"},
        {[&] { lua.callLuaFunction<std::string>("gives_table"); },
         "Incorrect result type (string expected, got table)"},
        {[&] { lua.callLuaFunction<bool>("answer"); }, "Incorrect result type (boolean expected, got number)"},
        {[&] { lua.callLuaProcedure("fail"); }, "test:6: procedure failed"},
        {[&] { lua.callLuaProcedure("string"); }, "attempt to call a table value"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const LuaError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The exception must not leave the function, its result or an error object on the stack.
        EXPECT_EQ(lua.gettop(), 0);
    }
}

TEST_F(LuaModdedTest, ScriptTablesAreReadRaw) {
    // The table's __index raises, so a lookup of an absent key that honoured metamethods would
    // fail instead of giving nil.
    ASSERT_FALSE(lua.load(R"lua(
        return setmetatable({a = "1"}, {__index = function() error("metamethod ran") end})
    )lua",
                          "=test"));
    ASSERT_FALSE(lua.call(0, 1));
    lua.pushstring("missing");
    lua.rawget(1);
    EXPECT_TRUE(lua.isnil(-1));
    lua.pop(1);
    std::vector<std::string> pairs;
    // A nil key starts the traversal. Each successful next puts the key at -2 and the value at -1;
    // popping only the value leaves the key for the following step, and the final next removes it.
    // Reading the key as text is possible here because it already is a string, so the read does
    // not alter it.
    lua.pushnil();
    while (lua.next(1)) {
        pairs.push_back(lua.tostring(-2) + "=" + lua.tostring(-1));
        lua.pop(1);
    }
    EXPECT_EQ(pairs, std::vector<std::string>{"a=1"});
    lua.pushinteger(7);
    lua.rawseti(1, 3);
    lua.rawgeti(1, 3);
    EXPECT_EQ(lua.peek<std::int64_t>(-1), 7);
    lua.pop(1);
    lua.pushnil();
    // Index -1 is the nil just pushed and not a table. The refused call consumes nothing, so the
    // table and the nil make up the final height of 2.
    EXPECT_THROW(lua.rawget(-1), std::invalid_argument);
    EXPECT_EQ(lua.gettop(), 2);
}

}  // namespace
}  // namespace quelvane
