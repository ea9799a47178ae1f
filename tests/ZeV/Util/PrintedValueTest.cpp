/*
 * Checks a printer and a reader for values written in Haskell's notation, such as Just (-3) or
 * fromList [("a","b")]. Values are printed and read back, then printed forms are compared with
 * exact texts, and after that the reader is tried on looser spellings, string escapes and
 * malformed input. The printer has one form for a value while the reader takes several, so reading
 * and reprinting turns a loose spelling into the exact one. maybeRead wants the whole text,
 * readPrefix hands back what follows the value, and read_e throws a UserError naming the type and
 * the text.
 */
#include "ZeV/Util/PrintedValue.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quelvane {
namespace {

using Int = std::int64_t;

// Prints a value and reads it back as the same type. A failed ASSERT leaves just this helper,
// which is enough to keep the empty optional from being dereferenced; the calling test goes on
// with its next value.
template <class T>
void expectRoundTrip(const T& value) {
    std::string printed = printValue(value);
    std::optional<T> read = maybeRead<T>(printed);
    ASSERT_TRUE(read.has_value()) << printed;
    EXPECT_EQ(*read, value) << printed;
}

// Every byte, each followed by "H" and a digit: the neighbours that need "\&".
std::string everyByteWithNeighbours() {
    std::string text;
    // An int counter, since a char could not reach 256 and the loop would not end. The text comes
    // to 768 bytes.
    for (int c = 0; c < 256; ++c) {
        text += static_cast<char>(c);
        text += "H1";
    }
    return text;
}

TEST(PrintedValue, TrickyValuesRoundTrip) {
    // Strings holding a NUL need their length given. "\xe9" and "9" are joined at run time because
    // a C++ hex escape takes as many hex digits as follow, so "\xe99" would be one escape.
    for (const std::string& text :
         {std::string(), std::string("\""), std::string("\\"), std::string("\0", 1), std::string("\x7f"),
          std::string("\x0eH"), std::string("\x0e"), std::string("\xe9") + "9", std::string("\xff\x80"),
          std::string("\\\"\\\\\"\n"), everyByteWithNeighbours()}) {
        expectRoundTrip(text);
    }
    // The lowest value has no positive counterpart in its type, so a reader that parsed the digits
    // first and negated them afterwards would overflow.
    expectRoundTrip(std::numeric_limits<Int>::min());
    expectRoundTrip(std::numeric_limits<Int>::max());
    expectRoundTrip(std::numeric_limits<std::uint64_t>::max());
    // A one-byte integer is a character type to C++ streams, yet it must be printed and read as a
    // number.
    expectRoundTrip(std::numeric_limits<std::int8_t>::min());
    expectRoundTrip(std::vector<std::vector<std::string>>{{}, {"a", ""}, {"\"]"}});
    expectRoundTrip(std::vector<std::pair<std::string, std::vector<Int>>>{{"group", {1, -2, 3}}, {"", {}}});
    // The ")" inside the string must not be taken for the end of the inner pair.
    expectRoundTrip(std::pair<std::pair<Int, std::string>, Int>{{-1, ")"}, -2});
    expectRoundTrip(std::tuple<Int, std::string, bool>{-7, "(,)", true});
    expectRoundTrip(std::optional<Int>(-3));
    expectRoundTrip(std::optional<std::optional<Int>>(std::optional<Int>(-3)));
    // The outer optional holds an empty inner one, which prints as Just Nothing and must not
    // collapse into plain Nothing on the way back.
    expectRoundTrip(std::optional<std::optional<Int>>(std::optional<Int>()));
    expectRoundTrip(std::vector<std::optional<Int>>{std::nullopt, -1, 0});
    expectRoundTrip(std::optional<StringMap>(StringMap{{"k", "v"}, {"\xe9", "\n"}}));
    // Form parameters are a list of pairs, not a map, so the repeated name "a" must survive with
    // both values in order.
    expectRoundTrip(std::optional<FormParams>(FormParams{{"a", "1"}, {"a", ""}}));
    expectRoundTrip(
        std::optional<StateSets>(StateSets{{}, {{"character", "Bob"}}, {{"x", "\"y\""}}, {}, {{"fight.round", "2"}}}));
}

TEST(PrintedValue, PrintsTheExactForms) {
    // Five maps print as one tuple, empty ones included, so the place of each map tells which it
    // is.
    StateSets sets{{}, {{"character", "Bob"}}, {}, {}, {{"turn", "3"}}};
    std::string maps =
        R"((fromList [],fromList [("character","Bob")],fromList [],fromList [],fromList [("turn","3")]))";
    // Two rules stand out. A negative number gets parentheses after Just but none inside a list or
    // pair, where commas already bound it. The empty escape \& appears only where the next
    // character would be read into the escape before it: byte 233 then "9" would otherwise read as
    // \2339, and \SO then "H" as \SOH.
    std::vector<std::pair<std::string, std::string>> cases = {
        {printValue(std::string("\"\\\n\xe9")), R"("\"\\\n\233")"},
        {printValue(std::string("\x0eH\x0e")), R"("\SO\&H\SO")"},
        {printValue(std::string("\xe9"
                                "9\xe9x")),
         R"("\233\&9\233x")"},
        {printValue(std::string("\0\x01\x1b\x1f\x7f", 5)), R"("\NUL\SOH\ESC\US\DEL")"},
        {printValue(std::string("\a\b\t\n\v\f\r")), R"("\a\b\t\n\v\f\r")"},
        {printValue(std::string(" ~'")), R"(" ~'")"},
        {printValue(Int{-3}), "-3"},
        {printValue(std::optional<Int>(-3)), "Just (-3)"},
        {printValue(std::optional<Int>(3)), "Just 3"},
        {printValue(std::vector<Int>{-3, 4}), "[-3,4]"},
        {printValue(std::pair<Int, Int>{-3, -4}), "(-3,-4)"},
        {printValue(std::optional<std::optional<Int>>(std::optional<Int>(3))), "Just (Just 3)"},
        {printValue(std::optional<std::optional<Int>>(std::optional<Int>())), "Just Nothing"},
        {printValue(std::optional<std::pair<Int, Int>>({1, 2})), "Just (1,2)"},
        {printValue(std::optional<std::string>("x")), R"(Just "x")"},
        {printValue(std::optional<StringMap>(StringMap{{"a", "b"}})), R"(Just (fromList [("a","b")]))"},
        {printValue(StringMap{}), "fromList []"},
        {printValue(StringMap{{"day", "3"}, {"ascension number", "12"}}),
         R"(fromList [("ascension number","12"),("day","3")])"},
        // Keys in order of their byte values, so a byte above 127 comes last.
        {printValue(StringMap{{"\xe9", "1"}, {"b", "2"}, {"B", "3"}}),
         R"(fromList [("B","3"),("b","2"),("\233","1")])"},
        {printValue(sets), maps},
        {printValue(std::optional<StateSets>(sets)), "Just " + maps},
        {printValue(std::optional<StateSets>()), "Nothing"},
        {printValue(std::pair<std::string, std::optional<std::string>>("x", std::nullopt)), R"(("x",Nothing))"},
        {printValue(std::optional<FormParams>(FormParams{{"a", "1"}, {"b", ""}})), R"(Just [("a","1"),("b","")])"},
        {printValue(std::vector<std::string>{"account", "skills"}), R"(["account","skills"])"},
        {printValue(std::numeric_limits<Int>::min()), "-9223372036854775808"},
        {printValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {printValue(true), "True"},
    };
    for (const auto& [printed, expected] : cases) EXPECT_EQ(printed, expected);
}

// The value read back in the printer's own form, or "no parse".
template <class T>
std::string reprint(std::string_view text) {
    // An empty result becomes the text "no parse", so a reading that fails shows up as a plain
    // mismatch in the table instead of a dereferenced empty optional.
    std::optional<T> value = maybeRead<T>(text);
    return value ? printValue(*value) : "no parse";
}

// Blanks, line breaks and redundant parentheses are accepted in front of and inside values, and
// the reprinted form shows what was understood.
TEST(PrintedValue, ReadsFormsOtherProgramsWrite) {
    using Pair = std::pair<Int, Int>;
    // An opening parenthesis before a pair is ambiguous: it may begin the pair, wrap the whole
    // pair or wrap its first part. "(((1),2))" has one of each, and the reader must sort them out
    // by what follows. The 100000 nested parentheses must not exhaust the call stack. With a
    // repeated map key the later value wins, so "a" ends up as "2".
    std::vector<std::pair<std::string, std::string>> cases = {
        {reprint<Int>("  \n\t5"), "5"},
        {reprint<Int>("((5))"), "5"},
        {reprint<Int>("(-5)"), "-5"},
        {reprint<Int>("- 5"), "-5"},
        {reprint<Int>("( - 5 )"), "-5"},
        {reprint<Int>("007"), "7"},
        {reprint<Int>(std::string(100000, '(') + "5" + std::string(100000, ')')), "5"},
        {reprint<std::vector<Int>>("[ (1) ,\n ( -2 ) ]"), "[1,-2]"},
        {reprint<std::vector<Int>>("[ ]"), "[]"},
        {reprint<Pair>("((1,2))"), "(1,2)"},
        {reprint<Pair>("(((1),2))"), "(1,2)"},
        {reprint<Pair>("( 1 ,\n2 )"), "(1,2)"},
        {reprint<std::pair<Pair, Int>>("(((1,2)),(3))"), "((1,2),3)"},
        {reprint<std::pair<Pair, Int>>("((((1),2)),3)"), "((1,2),3)"},
        {reprint<std::pair<std::optional<Int>, Int>>("((Just 1),2)"), "(Just 1,2)"},
        {reprint<std::optional<Int>>("Just(3)"), "Just 3"},
        {reprint<std::optional<Int>>("Just ((-3))"), "Just (-3)"},
        {reprint<std::optional<Int>>("(Just 3)"), "Just 3"},
        {reprint<std::optional<Int>>("(Nothing)"), "Nothing"},
        {reprint<std::optional<std::optional<Int>>>("Just ( Just 3 )"), "Just (Just 3)"},
        {reprint<std::optional<std::optional<Int>>>("Just Nothing"), "Just Nothing"},
        {reprint<StringMap>("fromList [ ( \"b\" , \"2\" ) ,\n(\"a\",\"1\") ]"), R"(fromList [("a","1"),("b","2")])"},
        {reprint<StringMap>(R"(fromList [("a","1"),("a","2")])"), R"(fromList [("a","2")])"},
        {reprint<StringMap>("(fromList([]))"), "fromList []"},
        {reprint<std::optional<StringMap>>("Just (fromList[])"), "Just (fromList [])"},
        {reprint<StateSets>("( fromList [] , fromList [], fromList [] ,fromList [],(fromList []))"),
         "(fromList [],fromList [],fromList [],fromList [],fromList [])"},
        {reprint<std::uint64_t>("18446744073709551615"), "18446744073709551615"},
        {reprint<std::uint64_t>("-0"), "0"},
        {reprint<Int>("-9223372036854775808"), "-9223372036854775808"},
        {reprint<bool>("(False)"), "False"},
    };
    for (const auto& [read, expected] : cases) EXPECT_EQ(read, expected);
}

TEST(PrintedValue, ReadsEveryEscape) {
    // A numeric escape is a character code in decimal, or in hex after x and octal after o, so
    // \x41, \o101 and \65 are all "A". Codes up to 255 become one byte, as \255 does; 1234 is
    // 0x4D2 and becomes the two bytes D3 92. Names are matched longest first: \SOH is one
    // character, while \SO\&H is two.
    std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\1234")", "\xd3\x92"},  // above 255: the UTF-8 bytes
        {R"("\128512")", "\xf0\x9f\x98\x80"},
        {R"("\1114111")", "\xf4\x8f\xbf\xbf"},
        {R"("\255\0\&1")", std::string("\xff\0"
                                       "1",
                                       3)},
        {R"("\x41\o101\65\x3b1")", "AAA\xce\xb1"},
        {R"("\SOH\SO\&H\SOx")", "\x01\x0eH\x0ex"},
        {R"("\NUL\ESC\DEL\BEL\CR")", std::string("\0\x1b\x7f\a\r", 5)},
        {R"("\a\b\t\n\v\f\r\"\\")", "\a\b\t\n\v\f\r\"\\"},
        {"\"a\\ \n\t \\b\\&\"", "ab"},  // a gap and the empty escape
        {"\"raw \xe9\n\"", "raw \xe9\n"},
    };
    // Both sides are optionals in effect, so an escape that fails to read compares unequal to the
    // expected text instead of throwing.
    for (const auto& [text, expected] : cases) EXPECT_EQ(maybeRead<std::string>(text), expected) << text;
}

// The outcome is stored as a bool because the table mixes many result types, which could not share
// one element type.
struct Malformed {
    std::string text;
    bool reads;
};

template <class T>
Malformed attempt(std::string text) {
    // Read before the return, which moves the text away.
    bool reads = maybeRead<T>(text).has_value();
    return {std::move(text), reads};
}

TEST(PrintedValue, MalformedTextGivesNothing) {
    using Pair = std::pair<Int, Int>;
    // Leading blanks are allowed but trailing ones are not, because the value must end where the
    // text does. The numeric cases sit one past the limit of their type, such as 256 for eight
    // unsigned bits and -32769 for sixteen signed ones. After Just, a negative number, another
    // Just or a fromList needs parentheses. The very long cases must fail without overflowing the
    // stack or taking endless time; the one with Just 3 inside opens 100001 parentheses and closes
    // 100000.
    std::vector<Malformed> cases = {
        attempt<std::string>("\"abc"),
        attempt<std::string>("\"abc\\\""),
        attempt<std::string>("\"\\"),
        attempt<std::string>(R"("\q")"),
        attempt<std::string>(R"("\SX")"),
        attempt<std::string>(R"("\x")"),
        attempt<std::string>(R"("\o9")"),
        attempt<std::string>(R"("\1114112")"),
        attempt<std::string>(R"("\99999999999999999999999999")"),
        attempt<std::string>(R"("\55296")"),  // a surrogate has no UTF-8 form
        attempt<std::string>("\"a\\  b\""),   // a gap must end in a backslash
        attempt<std::string>("abc"),
        attempt<std::string>("\"a\" "),
        attempt<std::string>("\"a\"\n"),
        attempt<Int>(""),
        attempt<Int>(" "),
        attempt<Int>("5 "),
        attempt<Int>("5\n"),
        attempt<Int>("5x"),
        attempt<Int>("5.0"),
        attempt<Int>("-"),
        attempt<Int>("-(3)"),
        attempt<Int>("(5"),
        attempt<Int>("5)"),
        attempt<Int>("9223372036854775808"),
        attempt<Int>("-9223372036854775809"),
        attempt<Int>("99999999999999999999999999999"),
        attempt<std::uint64_t>("18446744073709551616"),
        attempt<std::uint64_t>("-1"),
        attempt<std::uint8_t>("256"),
        attempt<std::int16_t>("-32769"),
        attempt<std::optional<Int>>("Just -3"),
        attempt<std::optional<Int>>("Just"),
        attempt<std::optional<Int>>("Justx 3"),
        attempt<std::optional<Int>>("Nothing3"),
        attempt<std::optional<std::optional<Int>>>("Just Just 3"),
        attempt<std::optional<StringMap>>("Just fromList []"),
        attempt<std::optional<Pair>>("Just (1,2"),
        attempt<Pair>("((1,2),3)"),
        attempt<Pair>("(1,2,3)"),
        attempt<Pair>("(1)"),
        attempt<Pair>("()"),
        attempt<Pair>("(1,2))"),
        attempt<std::pair<Pair, Int>>("(1,2,3)"),
        attempt<std::vector<Int>>("[1,]"),
        attempt<std::vector<Int>>("[,1]"),
        attempt<std::vector<Int>>("[1 2]"),
        attempt<std::vector<Int>>("[1"),
        attempt<StringMap>("fromList"),
        attempt<StringMap>(R"(fromList [("a")])"),
        attempt<StringMap>(R"(fromList [("a",1)])"),
        attempt<StringMap>("fromList [] "),
        attempt<StateSets>("(fromList [],fromList [],fromList [],fromList [])"),
        attempt<bool>("true"),
        attempt<std::vector<std::vector<std::string>>>(std::string(100000, '[')),
        attempt<std::pair<Pair, Int>>(std::string(100000, '(')),
        attempt<std::optional<std::optional<Int>>>("Just (" + std::string(100000, '(') + "Just 3" +
                                                   std::string(99999, ')') + ")"),
        attempt<std::string>("\"" + std::string(100000, '\\')),
    };
    // Cut to 60 characters, as some of the texts are 100000 long and would flood a failure
    // message.
    for (const auto& c : cases) EXPECT_FALSE(c.reads) << c.text.substr(0, 60);
}

TEST(PrintedValue, ReadPrefixGivesTheRest) {
    // The blank before the value is skipped, but the newline after it belongs to the rest.
    auto map = readPrefix<StringMap>(" fromList [(\"a\",\"b\")]\n");
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->first, (StringMap{{"a", "b"}}));
    EXPECT_EQ(map->second, "\n");
    // The parenthesis that closes the value is consumed with it. The second one has no partner, so
    // it stays in the rest together with the blank before it.
    auto number = readPrefix<Int>("(5) )");
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(number->first, 5);
    EXPECT_EQ(number->second, " )");
    EXPECT_FALSE(readPrefix<Int>("x5").has_value());
}

TEST(PrintedValue, TypeNames) {
    // A name made of several words gets parentheses when it is the argument of Maybe, but not
    // inside list brackets, which already enclose it. Strings are lists of characters, so a vector
    // of strings is [[Char]].
    std::vector<std::pair<std::string, std::string>> cases = {
        {typeName<Int>(), "Integer"},
        {typeName<std::string>(), "[Char]"},
        {typeName<std::vector<std::string>>(), "[[Char]]"},
        {typeName<std::pair<std::string, Int>>(), "([Char],Integer)"},
        {typeName<std::optional<Int>>(), "Maybe Integer"},
        {typeName<std::optional<std::optional<Int>>>(), "Maybe (Maybe Integer)"},
        {typeName<std::vector<std::optional<std::string>>>(), "[Maybe [Char]]"},
        {typeName<StringMap>(), "Map [Char] [Char]"},
        {typeName<std::optional<StringMap>>(), "Maybe (Map [Char] [Char])"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(name, expected);
}

TEST(PrintedValue, ReadEReportsTypeAndText) {
    EXPECT_EQ(read_e<std::vector<Int>>(" [1,-2]"), (std::vector<Int>{1, -2}));
    // Runs a reading that should fail and returns the error's message, or "no error" so that an
    // unexpected success fails the comparison. The return type is deduced, so both returns must be
    // std::string.
    auto message = [](auto read) {
        try {
            read();
        } catch (const UserError& e) {
            return e.message();
        }
        return std::string("no error");
    };
    // The message shows the refused text in printed form next to Nothing for the missing value.
    // Quoting makes the trailing blank visible, and in the case below the raw line break comes out
    // as \n.
    EXPECT_EQ(message([] { read_e<Int>("5 "); }), R"(read_e error: for type Integer: ("5 ",Nothing))");
    EXPECT_EQ(message([] { read_e<std::vector<std::string>>("[\"a\n"); }),
              R"(read_e error: for type [[Char]]: ("[\"a\n",Nothing))");
}

}  // namespace
}  // namespace quelvane
