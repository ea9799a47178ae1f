/*
 * Runs short Lua scripts through run_lua_code and checks three things: the returned outcome, what
 * the host prints to standard output, and the entries in the Lua log. Most tests use the fixture's
 * run(), which rewrites a single script file before each run, and describe(), which folds results
 * and failures into one text to compare. Log entries wait in a queue until luaLog() drains it, so
 * a test calls that after the runs it wants to see. RawHostFunctionTest goes without run_lua_code
 * and registers its functions on a Lua state of its own.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Logging.h"
#include "Lua/ScriptHostFixture.h"
#include "support/EnvVar.h"

namespace quelvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

using ScriptRunnerTest = ScriptHostTest;

// Strings and numbers come back as texts, while nil, tables, booleans and functions become
// nullopt. They still hold their position, so "return 'a', 7, nil, {}" gives four entries, the
// last two empty.
TEST_F(ScriptRunnerTest, ResultsAreTheChunksReturnValuesAsTexts) {
    struct Case {
        std::string code;
        ScriptResults expected;
    };
    // The doubled backslashes leave the escapes to Lua, which reads them as decimal: \233 becomes
    // byte 0xe9 and \255 becomes 0xff.
    const std::vector<Case> cases = {
        {"return", {}},
        {"return 'a', 7, nil, {}", {"a", "7", std::nullopt, std::nullopt}},
        {"return 3.5, true, print", {"3.5", std::nullopt, std::nullopt}},
        {"return 'a\\0b\\233\\255'", {"a\0b\xe9\xff"s}},
        {"local t = {} for i = 1, 300 do t[i] = i end return unpack(t)",
         [] {
             // 300 values are far more than the 20 stack slots Lua promises a C function, so a
             // long result list must arrive complete and in order too.
             ScriptResults many;
             for (int i = 1; i <= 300; ++i) many.push_back(std::to_string(i));
             return many;
         }()},
    };
    for (const Case& c : cases) {
        const ScriptOutcome<ScriptResults> outcome = run(c.code);
        // Stops here on a failure, since std::get below would throw and hide the message.
        ASSERT_TRUE(std::holds_alternative<ScriptResults>(outcome)) << c.code << ": " << describe(outcome);
        EXPECT_EQ(std::get<ScriptResults>(outcome), c.expected) << c.code;
    }
}

// Scripts and globals cross byte for byte: a NUL does not end the script, and bytes above 127
// stay single bytes.
TEST_F(ScriptRunnerTest, ScriptTextAndGlobalsPassUnchanged) {
    // The s suffix keeps the literal's full length past the NUL. In Lua #s is 3 and s:sub(3) is
    // "b", which gives "3b" and then the raw byte.
    EXPECT_EQ(runText("local s = 'a\0b' return #s .. s:sub(3) .. '\xe9'"s), "3b\xe9");
    // The first value has four bytes, NUL included, so #g must be "4". Of two globals with the
    // same name, the later one wins.
    const ScriptGlobals globals = {{"g", "x\0y\xff"sv}, {"same", "first"}, {"same", "last"}};
    const ScriptOutcome<ScriptResults> outcome = run("return g, #g, same", "automate", globals);
    EXPECT_EQ(std::get<ScriptResults>(outcome), (ScriptResults{"x\0y\xff"s, "4", "last"}));
}

// The first script changes a global and also the string library's own table, so a second run on a
// shared state would show either leftover. The last check needs io, os, debug and package to be
// open for scripts.
TEST_F(ScriptRunnerTest, EveryRunHasAFreshState) {
    EXPECT_EQ(runText("leftover = 'here'; string.leftover = 1; return 'set'"), "set");
    EXPECT_EQ(runText("return tostring(leftover) .. tostring(string.leftover)"), "nilnil");
    EXPECT_EQ(runText("return type(io.open) .. type(os.time) .. type(debug.traceback) .. type(package.path)"),
              "functionfunctionfunctionstring");
}

TEST_F(ScriptRunnerTest, SyntaxErrorIsALoadFailureAndNothingRuns) {
    const std::string code = "quelvane_debug_print('ran')\nx = = 1\n";
    // Here output receives the described outcome, and result receives what was printed.
    std::string output;
    const std::string result = stdoutOf([&] { output = describe(run(code)); });
    // Lua names a chunk loaded from a string after its first line, with dots when more follows.
    // The 2 is the line of the error.
    const std::string message = "[string \"quelvane_debug_print('ran')...\"]:2: unexpected symbol near '='";
    // The 3 is Lua's own status code for a syntax error, LUA_ERRSYNTAX.
    EXPECT_EQ(output, "failure: error 3 loading code (scripts/test.lua):\n" + message);
    EXPECT_EQ(result, "luaload error!\nluaload error, top = 2\nluaload error: " + message + "\n");
    // This runs the script a second time. Nothing was executing when the load failed, so the
    // traceback is empty.
    EXPECT_EQ(std::get<ScriptFailure>(run(code)).traceback, "");
    EXPECT_EQ(luaLog().find("quelvane_debug_print: ran"), std::string::npos);
}

// The message and the traceback are separate fields of the failure, while standard output shows
// both joined.
TEST_F(ScriptRunnerTest, RunErrorGivesMessageAndTraceback) {
    const std::string code = "local function inner() error('boom') end\ninner()\n";
    ScriptOutcome<ScriptResults> outcome;
    const std::string printed = stdoutOf([&] { outcome = run(code); });
    const ScriptFailure& failure = std::get<ScriptFailure>(outcome);
    const std::string message = "[string \"local function inner() error('boom') end...\"]:1: boom";
    EXPECT_EQ(failure.message, "error running code (scripts/test.lua):\n" + message);
    EXPECT_EQ(failure.traceback,
              "\nstack traceback:"
              "\n\t[C]: in function 'error'"
              "\n\t[string \"local function inner() error('boom') end...\"]:1: in function 'inner'"
              "\n\t[string \"local function inner() error('boom') end...\"]:2: in main chunk");
    EXPECT_EQ(printed,
              "lua error!\nlua error, top = 2\nlua error: " + message + "\ntraceback: " + failure.traceback + "\n");
}

// An error value that is neither string nor number is described by its type. A number counts as a
// text, so error() puts the position in front of 42, and level 0 leaves the position out for
// 'plain'.
TEST_F(ScriptRunnerTest, ErrorValuesThatAreNoTextsStillFail) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"error({})", "(error object is a table value)"},
        {"error(nil)", "(error object is a nil value)"},
        {"error(true)", "(error object is a boolean value)"},
        {"error(42)", "[string \"error(42)\"]:1: 42"},
        {"error('plain', 0)", "plain"},
    };
    for (const auto& [code, message] : cases) {
        ScriptOutcome<ScriptResults> outcome;
        // The capture gives the structured binding a reference of its own, because C++17 does not
        // let a lambda capture such a binding directly. The returned output is dropped; capturing
        // it only keeps the test log quiet.
        stdoutOf([&, &code = code] { outcome = run(code); });
        ASSERT_TRUE(std::holds_alternative<ScriptFailure>(outcome)) << code;
        EXPECT_EQ(std::get<ScriptFailure>(outcome).message, "error running code (scripts/test.lua):\n" + message)
            << code;
    }
}

// The traceback is taken at the error by the host, not from anything the script can change.
TEST_F(ScriptRunnerTest, ScriptCannotChangeTheTraceback) {
    // A host that looked up either name when the error occurs would report 'mine' or 'fake' here.
    ScriptOutcome<ScriptResults> outcome;
    stdoutOf([&] {
        outcome =
            run("quelvane_debug_traceback = 'mine'\n"
                "debug.traceback = function() return 'fake' end\n"
                "error('late')\n");
    });
    const std::string& traceback = std::get<ScriptFailure>(outcome).traceback;
    EXPECT_TRUE(traceback.starts_with("\nstack traceback:\n\t[C]: in function 'error'")) << traceback;
    // The error is raised in the script's third line, hence ":3:".
    EXPECT_NE(traceback.find(":3: in main chunk"), std::string::npos) << traceback;
}

TEST_F(ScriptRunnerTest, StartEntryDescribesTheRun) {
    struct Case {
        ScriptGlobals globals;
        std::string label;
    };
    // Lengths count bytes: the params text [("a","1")] has 11 and "page" with its NUL has 5. The
    // path is shown quoted with inner quotes escaped, or as Nothing when absent, and the order of
    // the globals does not matter.
    const std::vector<Case> cases = {
        {{{"path", "/fight.php"}, {"params", "[(\"a\",\"1\")]"}, {"text", "page\0"sv}},
         "run_lua_code:scripts/test.lua [Just \"/fight.php\", param length 11, text length 5]"},
        {{{"params", "[]"}, {"path", "/a\"b"}},
         "run_lua_code:scripts/test.lua [Just \"/a\\\"b\", param length 2, no text]"},
        {{{"params", "[]"}}, "run_lua_code:scripts/test.lua [Nothing, param length 2, no text]"},
    };
    for (const Case& c : cases) {
        writeFile(testScript, "return 'ran'");
        // Calls run_lua_code directly because run() would put a "params" global of its own in
        // front.
        EXPECT_EQ(describe(run_lua_code("process", testScript, ref, c.globals)), "ran");
        const std::string log = luaLog();
        // Only the end is compared, since the duration before "ms]" differs from run to run.
        EXPECT_TRUE(log.ends_with("ms] " + c.label + "\n")) << log;
        // Keeps the next case from reading this one's entry.
        std::filesystem::remove("lua-log.txt");
    }
}

// Without a "params" global the start entry cannot be built. That error is printed and no entry is
// logged, but the script still runs and returns its result.
TEST_F(ScriptRunnerTest, StartEntryThatCannotBeMadeDoesNotStopTheRun) {
    writeFile(testScript, "return 'ran'");
    std::string result;
    const std::string printed = stdoutOf([&] {
        result = describe(run_lua_code("process", testScript, ref, {{"text", "t"}}));
    });
    EXPECT_EQ(result, "ran");
    EXPECT_TRUE(printed.starts_with("run_lua_code error: ")) << printed;
    EXPECT_EQ(luaLog(), "");
}

TEST_F(ScriptRunnerTest, MissingScriptOrUnknownKindIsAnException) {
    try {
        run_lua_code("process", "scripts/none.lua", ref, {{"params", "[]"}});
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("scripts/none.lua"), std::string::npos) << e.what();
    }
    // The start entry is queued before the script is read, so it appears even for a script that
    // does not exist.
    EXPECT_NE(luaLog().find("run_lua_code:scripts/none.lua"), std::string::npos);

    // On some platforms a directory can be opened and fails only when read; that must end in the
    // same exception type.
    std::filesystem::create_directories("scripts/dir.lua");
    EXPECT_THROW(run_lua_code("process", "scripts/dir.lua", ref, {{"params", "[]"}}), std::system_error);

    // The script exists this time, so the unknown kind alone causes the exception. That matters
    // because std::system_error is a std::runtime_error as well.
    writeFile(testScript, "return 'x'");
    EXPECT_THROW(run_lua_code("chat", testScript, ref, {{"params", "[]"}}), std::runtime_error);
}

// Host functions a script misuses: raising inside them, replacing what the host looks things up
// in, or calling the metamethods of a host value by hand all end in a Lua error at most.
TEST_F(ScriptRunnerTest, MisusedHostFunctionsLeaveTheProcessRunning) {
    // In the second case _G has metamethods that raise, yet the calls give "no" and "return {  }",
    // joined to "noreturn {  }". In the third, __call and __gc refuse a wrong or missing self, a
    // repeated release does nothing, and a call after the release is a plain Lua error. In the
    // last, get_state without its __call can no longer be called, so pcall gives false.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"local ok, e = pcall(get_state, 'day', 'k') return tostring(ok) .. ' ' .. e",
         "false user error (Error: Trying to get state \"k\" before state is available.)"},
        {"setmetatable(_G, {__index = function() error('index') end, __newindex = function() error('set') end})\n"
         "return can_read_state() .. parse_table_string('[]')",
         "noreturn {  }"},
        {"local mt = getmetatable(can_read_state)\n"
         "assert(not pcall(mt.__call, {}))\n"
         "assert(not pcall(mt.__gc, 5))\n"
         "assert(not pcall(mt.__call))\n"
         "local first = mt.__call(can_read_state)\n"
         "mt.__gc(can_read_state)\n"
         "mt.__gc(can_read_state)\n"
         "local ok, e = pcall(can_read_state)\n"
         "return first .. ' ' .. e",
         "no host function called after it was released"},
        {"getmetatable(get_state).__gc = nil; getmetatable(get_state).__call = nil\n"
         "return tostring(pcall(get_state, 'day', 'k'))",
         "false"},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(runText(code), expected) << code;
    }
    // Uncaught, the host function's error fails the run like any other.
    ScriptOutcome<ScriptResults> outcome;
    stdoutOf([&] { outcome = run("set_state('day', 'k', 'v')"); });
    EXPECT_EQ(std::get<ScriptFailure>(outcome).message,
              "error running code (scripts/test.lua):\n"
              "user error (Error: Trying to set state \"k\" before state is available.)");
}

// What would crash or exhaust the process fails the script, and the next run is as ever.
TEST_F(ScriptRunnerTest, ScriptsThatWouldEndTheProcessFailInstead) {
    // The limit comes from the environment and is applied to runs started while it is set.
    ScopedEnv limit("QUELVANE_LUA_MEMORY_MB", "16");
    const std::string prefix = "failure: error running code (scripts/test.lua):\n";
    // Lua shortens a long first line to fit its fixed chunk name size, which is why the name
    // breaks off inside the call.
    const std::string chunk = "[string \"return string.find(string.rep(\"a\", 200000),...\"]:1: ";
    // The first script makes the pattern matcher recurse once per "a?", deep enough to exhaust the
    // C stack if unbounded. The second asks for 2^31-1 - (-2^31) + 1 = 2^32 values, a count that
    // does not fit in 32 bits. The third fills a table until the limit is reached.
    for (const auto& scriptAndFailure : std::vector<std::pair<std::string, std::string>>{
             {"return string.find(string.rep(\"a\", 200000), string.rep(\"a?\", 200000))",
              prefix + chunk + "pattern too complex"},
             {"return unpack({}, -2^31, 2^31-1)", prefix + "[string \"return unpack({}, -2^31, 2^31-1)\"]:1: too many "
                                                           "results to unpack"},
             {"local t = {} for i = 1, 1e9 do t[i] = {} end", prefix + "not enough memory"},
         }) {
        SCOPED_TRACE(scriptAndFailure.first);
        std::string outcome;
        stdoutOf([&] { outcome = runText(scriptAndFailure.first); });
        EXPECT_EQ(outcome, scriptAndFailure.second);
        EXPECT_EQ(runText("return 'next'"), "next");
    }
    // A limit that is not a number is a setup error, so it is thrown to the caller and not
    // returned as a script failure.
    ScopedEnv unusable("QUELVANE_LUA_MEMORY_MB", "lots");
    EXPECT_THROW(run("return 1"), std::runtime_error);
}

// Reading the results turns numbers into texts, which takes memory: with none left the error
// comes outside the protected run, as one of a finaliser would.
TEST_F(ScriptRunnerTest, AnErrorWhileTheResultsAreReadFailsTheScript) {
    ScopedEnv limit("QUELVANE_LUA_MEMORY_MB", "16");
    // With the collector stopped, the filler loop uses up the memory and its global keeps it in
    // use. The earlier all() call has already grown the stack, so the final unpack succeeds, and
    // the first allocation to fail is the one for a text such as "1.5".
    const std::string code =
        "collectgarbage('stop')\n"
        "local numbers = {} for i = 1, 2000 do numbers[i] = i + 0.5 end\n"
        "local function all() return unpack(numbers) end\n"
        "all()  -- the stack has room for them from now on\n"
        "pcall(function() while true do filler = {filler} end end)\n"
        "return unpack(numbers)\n";
    std::string outcome;
    stdoutOf([&] { outcome = runText(code); });
    EXPECT_EQ(outcome, "failure: error running code (scripts/test.lua):\nunprotected Lua error: not enough memory");
    EXPECT_EQ(runText("return 'next'"), "next");
}

// Tests registerLuaFunction on a bare Lua state, where a test can supply functions of its own.
class RawHostFunctionTest : public ScriptHostTest {
protected:
    RawHostFunctionTest() { lua.openlibs(); }

    // Loads and calls the chunk with no arguments and one result, then reads that result from the
    // top of the stack. The "=" makes Lua use "test" as the chunk name unchanged.
    std::string outcome(const std::string& code) {
        if (auto failure = lua.load(code, "=test")) return "load failed: " + failure->message;
        if (auto failure = lua.call(0, 1)) return "failed: " + failure->message;
        return lua.tostring(-1);
    }

    LuaState lua;
    // A copy of ref that shares its log queue through the shared_ptr, so luaLog() also sees what
    // the registered functions queue.
    RunRef runRef = std::make_shared<const RefType>(ref);
};

TEST_F(RawHostFunctionTest, SuccessfulCallsAreLoggedAndFailuresRaised) {
    // The number a raw function returns tells Lua how many of the topmost stack values are its
    // results.
    registerLuaFunction(runRef, lua, "pair", [](LuaStateRef l) {
        l.pushstring("first");
        l.pushstring("second");
        return 2;
    });
    // The return type must be written out, because a body that only throws would be deduced as
    // void.
    registerLuaFunction(runRef, lua, "broken", [](LuaStateRef) -> int { throw UserError("Not enough parameters"); });
    std::string result;
    const std::string printed = stdoutOf([&] {
        result = outcome(
            "local a, b = pair()\n"
            "local ok, e = pcall(broken)\n"
            "return a .. b .. ' ' .. tostring(ok) .. ' ' .. e");
    });
    EXPECT_EQ(result, "firstsecond false user error (Not enough parameters)");
    EXPECT_EQ(printed, "lua error: user error (Not enough parameters)\n");
    const std::string log = luaLog();
    EXPECT_NE(log.find("ms] runluafunction pair\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("runluafunction broken"), std::string::npos) << log;
}

// A raw function that calls back into the script, or misuses the stack, fails with Lua's error;
// only an exception of its own is reported as "lua error: ".
TEST_F(RawHostFunctionTest, LuaErrorsInsideRawFunctionsReachTheScript) {
    // Looks up the global script_side at call time, so after the script redefines it the same host
    // function runs the raising version.
    registerLuaFunction(runRef, lua, "callback", [](LuaStateRef l) {
        l.pushstring(l.callLuaFunction<std::string>("script_side", "x"));
        return 1;
    });
    registerLuaFunction(runRef, lua, "nilKey", [](LuaStateRef l) {
        l.newtable();
        l.pushnil();
        l.pushstring("value");
        // The table lies below the key and the value, at index -3. A nil key makes Lua itself
        // raise "table index is nil".
        l.rawset(-3);
        return 1;
    });
    std::string result;
    const std::string printed = stdoutOf([&] {
        result = outcome(
            "function script_side(x) return x .. 'y' end\n"
            "local first = callback()\n"
            "function script_side() error('inside', 0) end\n"
            "local _, second = pcall(callback)\n"
            "local _, third = pcall(nilKey)\n"
            "return first .. ' ' .. second .. ' ' .. third");
    });
    EXPECT_EQ(result, "xy inside table index is nil");
    // Only the error passing through callLuaFunction is printed; the one from rawset reaches the
    // script without a line here.
    EXPECT_EQ(printed, "lua error: inside\n");
    const std::string log = luaLog();
    // Only the call that succeeded.
    EXPECT_TRUE(log.ends_with("ms] runluafunction callback\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace quelvane
