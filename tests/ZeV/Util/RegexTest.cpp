#include <string>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "ZeV/Util.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // GCC ships no header for it
#endif

namespace quelvane {
namespace {

using Matches = std::vector<std::vector<std::string>>;

struct MatchCase {
    std::string pattern;
    std::string subject;
    Matches expected;
};

void expectMatches(const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases)
        EXPECT_EQ(matchAll(c.pattern, c.subject), c.expected) << "pattern: " << c.pattern << "\nsubject: " << c.subject;
}

// The patterns the system's page readers and data converters run, on texts shaped like the
// game's pages and the downloaded sources.
TEST(Regex, PatternsOfThePageReadersAndConverters) {
    expectMatches({
        {"PHPSESSID=([0-9a-z]+)", "a=1; PHPSESSID=abc123; b=2", {{"abc123"}}},
        {"var turnsplayed = ([0-9,]+);", "var turnsplayed = 12,345;\nvar rollover = 1;", {{"12,345"}}},
        {"var pwdhash = \"([0-9a-f]+)\";", "var pwdhash = \"0af9\";", {{"0af9"}}},
        {"<a [^>]*href=\"charsheet.php\">([^<]+)</a>",
         "<a class=x\nhref=\"charsheet.php\">Some Body</a>",
         {{"Some Body"}}},
        {"<a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>", "<a href=\"charsheet.php\"><b>Bold</b></a>", {{"Bold"}}},
        {"<tr><td align=right>Days Played \\(total\\):</td><td><b>([0-9,]+)</b></td></tr>",
         "<tr><td align=right>Days Played (total):</td><td><b>1,024</b></td></tr>",
         {{"1,024"}}},
        {"<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">",
         "<a target=mainpane href=\"showplayer.php?who=77\">",
         {{"77"}}},
        {"<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">",
         "<a target=mainpane href=\"showplayer.phpwho=77\">",
         {}},
        {"which=([^.]+)", "?which=foo.bar", {{"foo"}}},
        {"^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$", "Some-Body-12-detailed.txt.bz2", {{"Some-Body", "12", ".txt.bz2"}}},
        {"^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$", "x-1-detailed.txt\n", {}},  // $ only at the very end
        {"{ *\"(.*)\", *SEMIRARE *}", "  { \"All The Rave\", SEMIRARE },", {{"All The Rave"}}},
        {"([0-9]+):(\\[.*\\]),", "  12:[\"a\",\"b\"],", {{"12", "[\"a\",\"b\"]"}}},
        {"}\\);", "  });", {{}}},
        {"([0-9]+):1", "12:1,13:2,14:1", {{"12"}, {"14"}}},
        {"([0-9]+:\\[[0-9,]+\\])", "{12:[3,4],13:[5]}", {{"12:[3,4]"}, {"13:[5]"}}},
        {"([0-9]+):\\[([0-9]+)", "12:[3,4]", {{"12", "3"}}},
        {"\"([^\"]+)\"", "var groupNames = [\"Worthless\", \"a b\"];", {{"Worthless"}, {"a b"}}},
        {"<actual_name>([^<]*)</actual_name>", "<monsterdata><actual_name></actual_name></monsterdata>", {{""}}},
    });
}

// The message box anchor: leftmost-longest puts the box before the last anchor that a later
// "</body></html>" follows, and "." runs over line breaks.
TEST(Regex, AnchorSplitsAPageAtTheLastAnchor) {
    const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
    const std::string anchor = "<div style='overflow: auto'><center><table";
    EXPECT_EQ(matchAll(pattern, "a\n" + anchor + ">1\n" + anchor + ">2\n</body></html>"),
              (Matches{{"a\n" + anchor + ">1\n", anchor, ">2\n", "</body></html>", ""}}));
    EXPECT_EQ(matchAll(pattern, anchor + ">1</body></html>"), Matches{});
}

TEST(Regex, BackslashMakesTheNextCharacterLiteral) {
    expectMatches({
        {"\\w+", "abc", {}},  // no word class: "w" repeated
        {"(\\w+)", "xwwy", {{"ww"}}},
        {"a\\1", "aa a1", {{}}},  // no back reference
        {"\\n", "a\nb n", {{}}},  // the letter, not a newline
        {"\\b", "ab", {{}}},
        {"\\<a", "a <a", {{}}},
        {"(\\.)", "a.b", {{"."}}},
        {"\\(\\*\\+\\?\\|\\^\\$\\{\\}\\]\\[\\\\", "(*+?|^${}][\\", {{}}},
        {"[\\]+", "a\\\\b", {{}}},  // inside brackets a backslash is a member, as in POSIX
    });
}

TEST(Regex, BraceThatCannotStartABoundIsLiteral) {
    expectMatches({
        {"(a{2})", "aaaaa", {{"aa"}, {"aa"}}},
        {"a{1,}b", "aaab", {{}}},
        {"(a{1,2})", "aaa", {{"aa"}, {"a"}}},
        {"({)", "x{y", {{"{"}}},
        {"(a{)", "a{", {{"a{"}}},
        {"(a{x})", "a{x}", {{"a{x}"}}},
        {"(a{,2})", "a{,2}", {{"a{,2}"}}},
        {"(({2}))", "{2}", {{"{2}", "{2}"}}},  // nothing to repeat after "("
        {"a|{b}", "{b}a", {{}, {}}},
        {"[{]x{2}", "{xx", {{}}},
    });
}

TEST(Regex, TextIsBytesWithNewlinesAndNulsAsOrdinaryCharacters) {
    expectMatches({
        {"c([0-9]+)", std::string("a\0bc12", 6), {{"12"}}},  // a NUL does not end the text
        {"a([^x])b", std::string("a\0b", 3), {{std::string(1, '\0')}}},
        {"a(.)b", std::string("a\0b", 3), {}},  // POSIX "." never matches NUL
        {"a(.)b", "a\nb", {{"\n"}}},
        {"a([^x])b", "a\nb", {{"\n"}}},
        {"^b", "a\nb", {}},
        {"a$", "a\nb", {}},
        {"(.)", "\xe9\xff", {{"\xe9"}, {"\xff"}}},
        {"([\x80-\xff]+)", "ab\xc3\xa9z", {{"\xc3\xa9"}}},
        {"(A)", "a", {}},  // case counts
    });
}

TEST(Regex, MatchesAreLeftToRightWithoutOverlapOrInnerStarts) {
    expectMatches({
        {"x*", "ab", {{}, {}, {}}},  // one empty match at each position, the end included
        {"(a*)", "baa", {{""}, {"aa"}, {""}}},
        {"(aa)", "aaaaa", {{"aa"}, {"aa"}}},
        {"^a", "aaa", {{}}},
        {"(^a|b)", "aab", {{"a"}, {"b"}}},
        {"(a)|(b)", "ba", {{"", "b"}, {"a", ""}}},  // a group that took no part gives ""
        {"(a|ab)", "abab", {{"ab"}, {"ab"}}},       // leftmost-longest, not leftmost-first
        {"q", "", {}},
        {"", "", {{}}},
    });
}

TEST(Regex, SingleMatchHelpersRaiseNamingThePattern) {
    EXPECT_EQ(getMatchStr("id=([0-9]+)", "x id=42 y"), "42");
    EXPECT_EQ(getTwoMatchStr("([a-z]+)=([0-9]+)", "n=1"), (std::pair<std::string, std::string>{"n", "1"}));

    struct Failing {
        std::string pattern;
        std::string subject;
    };
    for (const Failing& f : std::vector<Failing>{
             {"id=([0-9]+)", "id=1 id=2"}, {"id=([0-9]+)", "none"}, {"(id)=([0-9]+)", "id=1"}, {"id=[0-9]+", "id=1"}}) {
        try {
            getMatchStr(f.pattern, f.subject);
            ADD_FAILURE() << "no error for " << f.pattern << " on " << f.subject;
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), "getMatchStr error: " + f.pattern);
            EXPECT_EQ(std::string(e.what()), "user error (getMatchStr error: " + f.pattern + ")");
        }
    }
    try {
        getTwoMatchStr("([a-z]+)=([0-9]+)", "a=1 b=2");
        ADD_FAILURE() << "no error for two matches";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(), "getTwoMatchStr error: ([a-z]+)=([0-9]+)");
    }
    EXPECT_THROW(getTwoMatchStr("(a)", "a"), UserError);
}

// The heap's bytes in use; under AddressSanitizer those the program has not freed, whatever its
// quarantine still holds.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Compiled patterns are kept for the patterns the system uses over and over; a stream of new
// ones (the fuzzer's) must not grow the heap by each.
TEST(Regex, NewPatternsDoNotAccumulate) {
    const size_t before = heapInUse();
    for (int i = 0; i < 5000; ++i) matchAll("([a-z]+)=" + std::to_string(i) + "(x|y)*", "n=1");
    EXPECT_LT(heapInUse() - before, 8u << 20);
}

TEST(Regex, MalformedPatternIsAnInternalError) {
    for (const std::string& pattern : std::vector<std::string>{"(a", "[a", "a\\", "*a", std::string("a\0b", 3)}) {
        EXPECT_THROW(matchAll(pattern, "a"), std::runtime_error) << pattern;
        try {
            matchAll(pattern, "a");
        } catch (const UserError&) {
            ADD_FAILURE() << "a malformed pattern is no user error: " << pattern;
        } catch (const std::runtime_error&) {
        }
    }
}

}  // namespace
}  // namespace quelvane
