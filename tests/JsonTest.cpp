/*
 * Runs texts through the JSON parser and checks the values, the printed form or the refusal that
 * comes out. Most round trips compare printed text, so they test parser and printer together,
 * while the number and string tests look at the stored type through as<T>(), which gives null for
 * another type. Failures are reported as a missing value with an error text and not as an
 * exception. The later tests cover values built in code, the stricter entry point for objects and
 * arrays, malformed input and the nesting limit.
 */
#include "Json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quelvane {
namespace {

using Int = std::int64_t;

// For texts that have to parse. A failure is recorded with the parser's error, and a default value
// is returned so that the empty optional is not read and the test can go on.
JsonValue parsed(std::string_view text) {
    JsonParse parse = parseJson(text);
    EXPECT_TRUE(parse.value.has_value()) << text << ": " << parse.error;
    if (!parse.value) return {};
    return std::move(*parse.value);
}

// Gives arrays inside one another: a depth of 2 makes "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, CompactTextsRoundTrip) {
    for (const char* text : {
             "null",
             "true",
             "false",
             "0",
             "-7",
             "4294967296",
             "-4294967297",
             "9223372036854775807",
             "-9223372036854775808",
             "1.5",
             "-0.25",
             "100.0",
             "-0.0",
             "1e+300",
             "5e-324",
             "1.7976931348623157e+308",
             R"("")",
             R"("plain")",
             R"("q\"b\\s/\u0000\u0001\u000a\u001f")",
             "\"\xc3\xa9\xe2\x82\xac\"",
             "[]",
             "{}",
             R"([null,true,1,2.5,"s",[],{}])",
             R"({"a":[1,{"b":null,"c":[[{}]]}],"d":{"e":"f"},"":0})",
             R"({"a":1,"b":2,"a":3})",
         }) {
        EXPECT_EQ(printJson(parsed(text)), text);
    }
}

TEST(Json, ReadsAnySpacingAndEscapesAndPrintsCompact) {
    EXPECT_EQ(printJson(parsed(" \t\r\n{ \"a\" : [ 1 , 2 ] ,\"b\":{ } }\n")), R"({"a":[1,2],"b":{}})");
    EXPECT_EQ(printJson(parsed(R"("\/\b\f\n\r\t")")), R"("/\u0008\u000c\u000a\u000d\u0009")");
    // An exponent makes the number a double, even where its value is whole.
    EXPECT_EQ(printJson(parsed("1E2")), "100.0");
    // A UTF-8 byte order mark in front of the text is skipped.
    EXPECT_EQ(printJson(parsed("\xef\xbb\xbf[1]")), "[1]");
}

// The spelling decides the type: digits alone give an integer if they fit 64 signed bits, and a
// fraction or exponent gives a double. 9223372036854775808 is 2^63, one past the largest integer,
// so it becomes a double instead of wrapping round or failing.
TEST(Json, IntegersStayExactOthersAreDoubles) {
    constexpr Int max = std::numeric_limits<Int>::max();
    constexpr Int min = std::numeric_limits<Int>::min();
    // "-0" has no fraction, so it is the integer 0 and loses its sign, unlike the "-0.0" of the
    // round trips.
    for (auto [text, integer] : std::initializer_list<std::pair<const char*, Int>>{{"0", 0},
                                                                                   {"-0", 0},
                                                                                   {"4294967296", Int{1} << 32},
                                                                                   {"9223372036854775807", max},
                                                                                   {"-9223372036854775808", min}}) {
        JsonValue value = parsed(text);
        // Has to be an ASSERT, because the next line reads through the pointer.
        ASSERT_NE(value.as<Int>(), nullptr) << text;
        EXPECT_EQ(*value.as<Int>(), integer) << text;
    }
    for (auto [text, number] :
         std::initializer_list<std::pair<const char*, double>>{{"2.0", 2.0},
                                                               {"1e3", 1000.0},
                                                               {"-1.5E-3", -0.0015},
                                                               {"9223372036854775808", 9223372036854775808.0},
                                                               {"18446744073709551616", 18446744073709551616.0},
                                                               {"-9223372036854775809", -9223372036854775808.0}}) {
        JsonValue value = parsed(text);
        ASSERT_NE(value.as<double>(), nullptr) << text;
        EXPECT_EQ(*value.as<double>(), number) << text;
    }
}

// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, while other fractions go to the
// nearest integer. A double of exactly -2^63 still fits; 2^63 does not and gives no value. Strings
// are not converted, even when they hold digits.
TEST(Json, WholeNumbersRoundTiesToEven) {
    constexpr Int max = std::numeric_limits<Int>::max();
    constexpr Int min = std::numeric_limits<Int>::min();
    for (auto [text, expected] :
         std::initializer_list<std::pair<const char*, std::optional<Int>>>{{"12", 12},
                                                                           {"9223372036854775807", max},
                                                                           {"-9223372036854775808", min},
                                                                           {"2.5", 2},
                                                                           {"3.5", 4},
                                                                           {"-2.5", -2},
                                                                           {"2.4999", 2},
                                                                           {"-0.6", -1},
                                                                           {"7e0", 7},
                                                                           {"-9223372036854775808.0", min},
                                                                           {"9223372036854775808.0", std::nullopt},
                                                                           {"1e19", std::nullopt},
                                                                           {R"("12")", std::nullopt},
                                                                           {"null", std::nullopt},
                                                                           {"[1]", std::nullopt}}) {
        EXPECT_EQ(parsed(text).wholeNumber(), expected) << text;
    }
    // A double has 53 significant bits, so 2^63 - 1 cannot be held exactly and number() rounds it
    // up to 2^63.
    EXPECT_EQ(parsed("9223372036854775807").number(), 9223372036854775808.0);
    EXPECT_EQ(parsed("0.5").number(), 0.5);
    EXPECT_EQ(parsed("true").number(), std::nullopt);
}

// An object is a list of members in the order of the text. Duplicates are all kept, and find()
// returns the first, so the "second" entry can be reached by index but not by name.
TEST(Json, DuplicateMembersKeptAndFirstFound) {
    JsonValue value = parsed(R"({"status":{"name":"first"},"x":null,"status":{"name":"second"}})");
    const JsonObject* object = value.as<JsonObject>();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->size(), 3u);
    EXPECT_EQ((*object)[2].name, "status");

    const JsonValue* status = value.find("status");
    ASSERT_NE(status, nullptr);
    const JsonValue* name = status->find("name");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(name->as<std::string>(), nullptr);
    EXPECT_EQ(*name->as<std::string>(), "first");

    const JsonValue* x = value.find("x");
    ASSERT_NE(x, nullptr);
    // A member that is null is still found: the pointer leads to a null value, whereas a missing
    // name gives a null pointer.
    EXPECT_NE(x->as<std::nullptr_t>(), nullptr);
    EXPECT_EQ(value.find("missing"), nullptr);
    EXPECT_EQ(value.find("Status"), nullptr);
    // Looking for a name in something other than an object gives null, even where the array holds
    // that very string.
    EXPECT_EQ(parsed(R"(["status"])").find("status"), nullptr);
}

TEST(Json, UnicodeEscapesGiveUtf8Bytes) {
    for (auto [text, bytes] :
         std::initializer_list<std::pair<const char*, std::string>>{{R"("\u0041")", "A"},
                                                                    {R"("\u00e9")", "\xc3\xa9"},
                                                                    {R"("\u20AC")", "\xe2\x82\xac"},
                                                                    {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
                                                                    {R"("a\u0000b")", std::string("a\0b", 3)},
                                                                    {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"}}) {
        JsonValue value = parsed(text);
        ASSERT_NE(value.as<std::string>(), nullptr) << text;
        EXPECT_EQ(*value.as<std::string>(), bytes) << text;
    }
}

TEST(Json, BuiltValuesPrint) {
    // The state text holds a real backslash followed by 233, so printing has to double the
    // backslash and escape the quotes.
    JsonObject settings{{"character", JsonObject{{"name", "Ostrel"}, {"state", R"(fromList [("a","\233")])"}}},
                        {"count", Int{3}},
                        {"flags", JsonArray{true, false, nullptr, 0.5}}};
    EXPECT_EQ(printJson(settings), R"({"character":{"name":"Ostrel","state":"fromList [(\"a\",\"\\233\")]"},"count":3,)"
                                   R"("flags":[true,false,null,0.5]})");
    // JSON has no spelling for infinity or NaN, so both print as null and do not come back as
    // numbers.
    EXPECT_EQ(printJson(JsonArray{std::numeric_limits<double>::infinity(), std::nan("")}), "[null,null]");
    // Bytes above 127 pass unchecked, even where they are no UTF-8.
    EXPECT_EQ(printJson(std::string("\xc3\xa9\xff")), "\"\xc3\xa9\xff\"");
}

// Bare values are valid for parseJson() but not for the strict function, which has to give an
// error of its own for them. The quoted "{}" is a string and therefore refused as well.
TEST(Json, ObjectOrArrayRequiredAtTopLevel) {
    for (const char* text : {"null", "true", "0", "1.5", R"("{}")"}) {
        EXPECT_TRUE(parseJson(text).value.has_value()) << text;
        JsonParse strict = parseJsonObjectOrArray(text);
        EXPECT_FALSE(strict.value.has_value()) << text;
        EXPECT_FALSE(strict.error.empty()) << text;
    }
    for (const char* text : {"[]", " {} ", R"([1,"x"])", R"({"a":1})"})
        EXPECT_TRUE(parseJsonObjectOrArray(text).value.has_value()) << text;
}

TEST(Json, MalformedTextsFail) {
    // A number too large for a double, such as 1e400, is an error and does not become infinity.
    // The byte rows are invalid UTF-8: c0 af is an overlong form, ed a0 80 encodes a surrogate,
    // and f4 90 80 80 lies beyond U+10FFFF. Surrogate escapes that are alone or in the wrong order
    // fail too. The last row passes its length of 5 so that the zero byte and the bracket after it
    // reach the parser.
    for (const std::string& text : std::initializer_list<std::string>{"",
                                                                      "  ",
                                                                      "{",
                                                                      "[1,]",
                                                                      "[1 2]",
                                                                      R"({"a" 1})",
                                                                      R"({"a":1,})",
                                                                      R"({a:1})",
                                                                      "[1] x",
                                                                      "[][]",
                                                                      "01",
                                                                      "+1",
                                                                      ".5",
                                                                      "1.",
                                                                      "NaN",
                                                                      "Infinity",
                                                                      "'a'",
                                                                      "nul",
                                                                      "/*c*/[]",
                                                                      "[] // c",
                                                                      "1e400",
                                                                      "-1e400",
                                                                      "\"unterminated",
                                                                      "\"a\nb\"",
                                                                      R"("\x41")",
                                                                      R"("\u12")",
                                                                      R"("\ud800")",
                                                                      R"("\ude00\ud83d")",
                                                                      "\"\xff\"",
                                                                      "\"\xc3\"",
                                                                      "\"\xc0\xaf\"",
                                                                      "\"\xed\xa0\x80\"",
                                                                      "\"\xf4\x90\x80\x80\"",
                                                                      "\xc3\xa9",
                                                                      std::string("[1,\0]", 5)}) {
        JsonParse parse = parseJson(text);
        EXPECT_FALSE(parse.value.has_value()) << text;
        EXPECT_FALSE(parse.error.empty()) << text;
    }
}

TEST(Json, NestingIsBounded) {
    // A depth equal to the limit is still accepted, and the printer copes with it as well.
    EXPECT_EQ(printJson(parsed(nested(maxJsonDepth))), nested(maxJsonDepth));

    std::string objects;
    // Opens one object more than allowed and closes none. The depth error is expected, so the
    // limit has to be noticed on the way down, before the missing ends are.
    for (std::size_t i = 0; i < maxJsonDepth + 1; ++i) objects += R"({"a":)";
    // The texts a million levels deep would exhaust the stack of a parser that recursed without a
    // bound. They must fail with the same message as a text just one level too deep.
    for (const std::string& text : std::initializer_list<std::string>{nested(maxJsonDepth + 1), objects,
                                                                      std::string(1000000, '['), nested(1000000)}) {
        JsonParse parse = parseJson(text);
        EXPECT_FALSE(parse.value.has_value()) << text.size();
        EXPECT_EQ(parse.error, "JSON nested deeper than 1000 levels") << text.size();
    }
}

}  // namespace
}  // namespace quelvane
