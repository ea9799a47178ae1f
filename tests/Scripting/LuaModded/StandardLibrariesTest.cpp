// The standard libraries as scripts get them: Lua 5.1's crash faults refused with the errors of
// later Lua versions, every ordinary use as before, os.setlocale without effect, and the memory
// limit of a state.
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Scripting/LuaModded.h"

namespace quelvane {
namespace {

// Runs short Lua chunks from case tables and compares one string per chunk with the expected one.
// The fixture's outcome turns a result, a load failure or a call failure into that string, so
// refusals and ordinary results share a table. Each test gets a fresh state, while the cases of
// one test share it and run in order. The memory fixture differs only in the byte limit it hands
// to the state.
struct Case {
    std::string code;
    std::string expected;
};

// A state with the libraries; `outcome` runs a chunk and gives "ok", its returned text, or
// "failed: " and Lua's message.
class StandardLibraries : public ::testing::Test {
protected:
    explicit StandardLibraries(std::size_t memoryLimit = SIZE_MAX) : lua(memoryLimit) { lua.openlibs(); }

    // The chunk name "=test" and the one-line chunks give errors the prefix "test:1:".
    std::string outcome(const std::string& code) {
        if (auto failure = lua.load(code, "=test")) return "load failed: " + failure->message;
        // Exactly one result is asked for: Lua drops the rest and fills a missing one with nil.
        // string.find giving 5 and 7 thus shows as "5", and the end needs select(2, ...).
        if (auto failure = lua.call(0, 1)) return "failed: " + failure->message;
        // A returned nil and no return at all both read "ok", so a failed match is written as "ok"
        // in the tables. A case that must show nil wraps it in Lua's tostring.
        std::string result = lua.isnil(-1) ? "ok" : lua.tostring(-1);
        lua.pop(1);
        return result;
    }

    void expectOutcomes(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(outcome(c.code), c.expected) << c.code.substr(0, 100);
    }

    LuaState lua;
};

using PatternGuard = StandardLibraries;

// The limit is pinned from both sides: 199 items match 199 letters, 200 are refused. The gmatch
// case returns only the iterator and still fails, so the check comes when gmatch is called, not at
// the first step.
TEST_F(PatternGuard, PatternsThatCouldRecurseTooDeepAreRefused) {
    // A piece of Lua source spliced into the chunks; the script itself builds the pattern of
    // 400000 characters.
    const std::string deep = "string.rep('a?', 200000)";
    expectOutcomes({
        {"return string.find(string.rep('a', 200000), " + deep + ")", "failed: test:1: pattern too complex"},
        {"return (string.rep('a', 300)):match(string.rep('a?', 300))", "failed: test:1: pattern too complex"},
        {"return string.gsub('aaa', " + deep + ", '')", "failed: test:1: pattern too complex"},
        {"return string.gmatch('aaa', " + deep + ")", "failed: test:1: pattern too complex"},
        {"return string.find('x', string.rep('(', 250) .. 'x' .. string.rep(')', 250))",
         "failed: test:1: pattern too complex"},
        // 199 quantified items and the first call: 200 levels at most, as later Lua allows
        {"return #string.match(string.rep('a', 250), string.rep('a?', 199))", "199"},
        {"return string.match(string.rep('a', 250), string.rep('a?', 200))", "failed: test:1: pattern too complex"},
        // sets, escapes and balances are one item each however long they are
        {"return string.find('x', string.rep('[?*+-]', 300) .. 'x')", "ok"},
        {"return string.find('x', string.rep('%?', 300) .. 'x')", "ok"},
        {"return string.find('x', string.rep('%b()', 300) .. 'x')", "ok"},
        // a plain search does not match patterns at all
        {"return string.find('x' .. string.rep('a?', 300), string.rep('a?', 300), 1, true)", "2"},
    });
}

// Covers the corners of the syntax: a ']' first in a set and a '$' before the end are literal, and
// gmatch takes '^' as an ordinary character.
TEST_F(PatternGuard, OrdinaryPatternsWorkAsBefore) {
    expectOutcomes({
        {"return string.find('hello world', 'o w')", "5"},
        {"return select(2, string.find('hello world', 'o w'))", "7"},
        {"return table.concat({string.match('key=value', '(%w+)=(%w+)')}, ',')", "key,value"},
        {"return string.gsub('abc', '%w', '%0%0')", "aabbcc"},
        {"return select(2, string.gsub('abc', '%w', '%0%0'))", "3"},
        {"return string.match('[x]', '%[(.-)%]')", "x"},
        {"return string.match('THE (quick) fox', '%f[%a]%a+', 5)", "quick"},
        {"return string.match('a]b', '[]]')", "]"},
        {"return string.match('a]b', '[^]a]')", "b"},
        {"return string.match('f(a(b)c)d', '%b()')", "(a(b)c)"},
        {"return string.match('abab', '(ab)%1')", "ab"},
        {"return string.find('a$b', '$b', 1)", "2"},
        {"return string.match('  trim  ', '^%s*(.-)%s*$')", "trim"},
        {"local n = 0 for w in string.gmatch('one two three', '%a+') do n = n + 1 end return n", "3"},
        {"return string.gmatch('^a', '^a')()", "^a"},
        {"return string.find('a', '[a')", "failed: test:1: malformed pattern (missing ']')"},
        {"return string.find('a', '%')", "failed: test:1: malformed pattern (ends with '%')"},
        {"return string.find('a', '%f')", "failed: test:1: missing '[' after '%f' in pattern"},
        {"return string.find(nil, 'a')", "failed: test:1: bad argument #1 to 'find' (string expected, got nil)"},
        // a method's arguments count from its self
        {"return ('x'):find(nil)", "failed: test:1: bad argument #1 to 'find' (string expected, got nil)"},
    });
}

// The first range holds 2^32 values, a count that wraps to 0 in 32 bits, so it must be refused and
// not taken as empty. A range that runs backwards, 3 to 1, does give no values.
TEST_F(StandardLibraries, UnpackOfTooManyValuesIsRefused) {
    expectOutcomes({
        {"return unpack({}, -2^31, 2^31 - 1)", "failed: test:1: too many results to unpack"},
        {"return unpack({}, 1, 8001)", "failed: test:1: too many results to unpack"},
        {"return select('#', unpack({}, 1, 7000))", "7000"},
        {"return table.concat({unpack({1, 2, 3})}, ',')", "1,2,3"},
        {"return table.concat({unpack({1, 2, 3}, 2)}, ',')", "2,3"},
        {"return select('#', unpack({1, 2, 3}, 3, 1))", "0"},
        {"return unpack(nil)", "failed: test:1: bad argument #1 to 'unpack' (table expected, got nil)"},
    });
}

TEST_F(StandardLibraries, SetlocaleAnswersQueriesAndChangesNothing) {
    // Copied into a string because later setlocale calls may overwrite the buffer behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    expectOutcomes({
        {"return os.setlocale()", before},
        {"return os.setlocale(nil, 'numeric')", std::setlocale(LC_NUMERIC, nullptr)},
        {"return tostring(os.setlocale('C.UTF-8'))", "nil"},
        {"return tostring(os.setlocale('', 'ctype'))", "nil"},
        {"return os.setlocale(nil, 'weather')",
         "failed: test:1: bad argument #2 to 'setlocale' (invalid option 'weather')"},
    });
    // Catches a call that answered nil but changed the process's locale all the same.
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

class MemoryLimit : public StandardLibraries {
protected:
    // 8 << 20 is 8388608 bytes; opening the libraries has to fit in it too.
    MemoryLimit() : StandardLibraries(8 << 20) {}
};

TEST_F(MemoryLimit, AScriptThatAllocatesWithoutEndFailsAndTheStateGoesOn) {
    // The message has no "test:1:" before it, as Lua raises its memory error as a fixed text
    // without a position.
    EXPECT_EQ(outcome("local t = {} for i = 1, 1e9 do t[i] = {} end"), "failed: not enough memory");
    // Frees the tables of the failed loop, so the next failure comes from its own request: 16 MiB
    // against a limit of 8.
    lua.gc(GCCONTROL::GCCOLLECT);
    EXPECT_EQ(outcome("return string.rep('x', 16 * 1024 * 1024)"), "failed: not enough memory");
    lua.gc(GCCONTROL::GCCOLLECT);
    // A string of 1 MiB fits, which shows that the state still works after two failures.
    EXPECT_EQ(outcome("return #string.rep('x', 1024 * 1024)"), "1048576");
}

}  // namespace
}  // namespace quelvane
