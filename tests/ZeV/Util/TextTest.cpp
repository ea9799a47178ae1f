/*
 * Checks the small text helpers around requests: hashing, session keys, form and URI decoding,
 * what logs and records may show, and number parsing. Most tests walk a table of inputs and
 * expected results. Request parameters and the query part of a URI pass through separate
 * functions, and the tests on secrets hold both to the same rules so that a value dropped from one
 * does not show up in the other. Cutting long values is a step for the text logs and output, not
 * for records.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/ChildProcess.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

TEST(Text, VersionTexts) {
    EXPECT_EQ(versionString(), "2.21b-testing");
    // The client name is built on the version, so a new version changes both texts.
    EXPECT_EQ(clientNameVersion(), "quelvane/2.21b-testing");
}

// Background threads are detached and may still hash, or open TLS connections, while the process
// exits: OpenSSL must not free its state at exit.
TEST(Text, OpenSslStaysUsableWhileTheProcessExits) {
    // A separate process is needed, since what is tested happens while a process exits and the
    // test program itself must go on.
    ChildProcess hashing({QUELVANE_BINARY_DIR "/tests/quelvane_hash_at_exit"}, ".", {});
    // The wait is bounded so that a child stuck during its exit fails the test instead of hanging
    // it. An empty result stops the test before the status is read.
    const std::optional<int> status = hashing.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    // A crash during exit ends the child by a signal, which WIFEXITED tells apart from a normal
    // end; the exit code has a meaning only in the latter case.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                                 << hashing.outputSoFar();
}

TEST(Text, Md5OfKnownValues) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
    // The length of five carries the bytes past the NUL into the hash.
    EXPECT_EQ(md5Hex(std::string("a\0b\xe9\xff", 5)), "1222c8fda0074a976de4ec020841dd1a");  // every byte counts
}

TEST(Text, SessionKeyNeedsExactlyOneLowerCaseSessionCookie) {
    // The key is the MD5 of the cookie's value, not the value itself.
    const std::string key = md5Hex("abc123");
    struct Case {
        std::optional<std::string> cookie;
        std::optional<std::string> key;
    };
    // The match ends at the first character that is no digit or lower-case letter, so "abc123XYZ"
    // gives the same key as "abc123". With two session cookies there is no telling which one
    // counts, and the result is empty, as it is for no match.
    for (const Case& c : std::vector<Case>{
             {"a=1; PHPSESSID=abc123; b=2", key},
             {"PHPSESSID=abc123XYZ", key},  // the run of digits and lower-case letters
             {"xPHPSESSID=abc123", key},    // the name may stand anywhere
             {"PHPSESSID=ABC123", std::nullopt},
             {"PHPSESSID=abc123; PHPSESSID=def456", std::nullopt},
             {"PHPSESSID=", std::nullopt},
             {"", std::nullopt},
             {std::nullopt, std::nullopt},
         })
        EXPECT_EQ(sessionKeyFromCookie(c.cookie), c.key) << c.cookie.value_or("(no header)");
    EXPECT_EQ(key.size(), 32U);
}

TEST(Text, SessionKeyAndStateOfARequest) {
    RefType ref;
    ref.connection.cookieHeader = "PHPSESSID=abc123";
    // The cell exists but holds no state yet, so the state cannot be read and the second half of
    // the pair is empty, while the key already comes from the cookie.
    ref.stateCell = std::make_shared<StateCell>();
    EXPECT_FALSE(canReadState(ref));
    EXPECT_EQ(sessionKeyOf(ref),
              std::make_pair(std::optional<std::string>(md5Hex("abc123")), std::optional<StateSets>()));

    StateSets state;
    state.session.edit()["pwd"] = "0af9";
    // Setting the shared cell is enough: the same request now gives the state, with nothing else
    // in it changed.
    ref.stateCell->set(state);
    EXPECT_TRUE(canReadState(ref));
    EXPECT_EQ(sessionKeyOf(ref).second, state);
}

TEST(Text, RequestParamsFromTheQuery) {
    struct Case {
        std::string uri;
        std::optional<FormParams> params;
    };
    // A URI without "?" has no parameters at all, while a bare "?" has an empty list. Pieces are
    // split at "&" and then at the first "=", so "a=1=2" gives the value "1=2", and the empty
    // piece in "a&&b" counts as a parameter with an empty name. Escapes are decoded in names too:
    // n%41me is nAme.
    for (const Case& c : std::vector<Case>{
             {"/p.php?a=1&b=&c", FormParams{{"a", "1"}, {"b", ""}, {"c", ""}}},
             {"/p.php", std::nullopt},
             {"/p.php?", FormParams{}},
             {"/p.php?x=a+b%20c%2b%e9&n%41me=1", FormParams{{"x", "a b c+\xe9"}, {"nAme", "1"}}},
             {"/p.php?a=1=2&a=3", FormParams{{"a", "1=2"}, {"a", "3"}}},
             {"/p.php?a&&b", FormParams{{"a", ""}, {"", ""}, {"b", ""}}},
             {"http://host/p.php?q=1#frag", FormParams{{"q", "1"}}},
         })
        EXPECT_EQ(getRequestParams(mkuri(c.uri)), c.params) << c.uri;
    // Form bodies are no URIs: a "%" without two hexadecimal digits stays as it is.
    EXPECT_EQ(decodeForm("bad=%zz%4&end=%"), (FormParams{{"bad", "%zz%4"}, {"end", "%"}}));
    // An empty body is no parameters, not one with an empty name.
    EXPECT_EQ(decodeForm(""), FormParams{});
}

TEST(Text, FormEncoderEscapesAllButAFewMarks) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    // A blank becomes "+", so a real plus sign has to be written %2B. The marks in the second case
    // stay as they are; other bytes, control characters and those above 127 included, become "%"
    // and two upper-case hex digits.
    for (const Case& c : std::vector<Case>{
             {"azAZ09", "azAZ09"},
             {"-._~:/?@!$'()*,;", "-._~:/?@!$'()*,;"},
             {"a b", "a+b"},
             {"&=+#%[]", "%26%3D%2B%23%25%5B%5D"},
             {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
             {std::string("\0\t\n\x1f\x7f\x80\xe9\xff", 8), "%00%09%0A%1F%7F%80%E9%FF"},
         })
        EXPECT_EQ(formEscape(c.raw), c.escaped);

    FormParams params{{"a b", "c&d=e"}, {"pass+word", "100%"}, {"x", ""}, {"", "\xe9"}};
    EXPECT_EQ(formEncode(params), "a+b=c%26d%3De&pass%2Bword=100%25&x=&=%E9");
    // Holds because the separators inside names and values were escaped: without that, "c&d=e"
    // would come back as two parameters.
    EXPECT_EQ(decodeForm(formEncode(params)), params);
    EXPECT_EQ(formEncode({}), "");
}

// Every name holding "password" in any case, and a login's "response", is left out of logs and
// records and emptied in the URIs they show; any other parameter stays.
TEST(Text, SecretParametersAreLeftOutOfLogs) {
    struct Case {
        std::string path;
        std::string name;
        bool secret;
    };
    // A name containing "password" is secret on any path, whatever its case. "response" is secret
    // only in that exact spelling and only for login.php, with or without a host in front.
    for (const Case& c : std::vector<Case>{
             {"/login.php", "password", true},
             {"/account.php", "newpassword", true},
             {"/main.php", "Password", true},
             {"/main.php", "password[]", true},
             {"/main.php", "OLDPASSWORDAGAIN", true},
             {"/login.php", "response", true},
             {"http://127.0.0.1:8/login.php", "response", true},
             {"/choice.php", "response", false},
             {"/login.php", "Response", false},
             {"/login.php", "loginname", false},
             {"/main.php", "passwd", false},
         }) {
        SCOPED_TRACE(c.path + " " + c.name);
        const Uri uri = mkuri(c.path);
        // The name appears twice, once with an empty value, so dropping just the first one or just
        // those with a value would show. The parameters on either side must keep their order.
        const FormParams params{{"a", "1"}, {c.name, "secret"}, {"b", "2"}, {c.name, ""}};
        const FormParams kept = c.secret ? FormParams{{"a", "1"}, {"b", "2"}} : params;
        EXPECT_EQ(paramsForLog(uri, params), kept);
        EXPECT_EQ(paramsForRecord(uri, params), kept);
        // The name is escaped as it would be in a real query: "password[]" becomes password%5B%5D
        // and must still be recognized, then shown in its escaped form.
        const std::string query = "?a=1&" + formEscape(c.name) + "=secret&b=2";
        const std::string shown = c.secret ? "?a=1&" + formEscape(c.name) + "=&b=2" : query;
        EXPECT_EQ(uriForLog(mkuri(c.path + query)).toString(), c.path + shown);
    }
    EXPECT_EQ(paramsForLog(mkuri("/login.php"), std::nullopt), std::nullopt);
    EXPECT_EQ(paramsForRecord(mkuri("/login.php"), std::nullopt), std::nullopt);
}

// A text-log line holds at most 64 KiB of one value; the record, which is read back, all of it.
TEST(Text, LongValuesAreCutInTheTextLogsOnly) {
    const std::string longest(64 * 1024, 'x');
    const std::string longer = longest + "yz";
    // Covers a value exactly at the limit, which stays whole, and one two bytes over, which is cut
    // and marked with its full size of 65536 + 2 = 65538. The password is long as well, yet it is
    // dropped, not cut.
    const FormParams params{{"short", "a"}, {"longest", longest}, {"longer", longer}, {"password", longer}};
    const Uri uri = mkuri("/main.php");
    EXPECT_EQ(paramsForLog(uri, params),
              (FormParams{{"short", "a"}, {"longest", longest}, {"longer", longest + "... [65538 bytes]"}}));
    EXPECT_EQ(paramsForRecord(uri, params), (FormParams{{"short", "a"}, {"longest", longest}, {"longer", longer}}));
}

TEST(Text, OutputTextsAreCutAt64KiB) {
    const std::string longest(64 * 1024, 'x');
    struct Case {
        std::string text;
        std::string shown;
    };
    // The limit is on the text itself: the note with the full size comes on top of the 65536 bytes
    // kept.
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"short", "short"},
             {longest, longest},
             {longest + "y", longest + "... [65537 bytes]"},
             {std::string(10'000'000, 'x'), longest + "... [10000000 bytes]"},
         })
        EXPECT_EQ(cutForOutput(c.text), c.shown) << c.text.size() << " bytes";
}

TEST(Text, LoggedUrisShowNoPassword) {
    struct Case {
        std::string uri;
        std::string shown;
    };
    // Just the value of a secret parameter is removed, and the rest of the URI stays as written.
    // The name is compared after decoding, so pass%77ord counts as password but is still shown
    // with its escape. A name without "=" gains none, and the fragment is kept.
    for (const Case& c : std::vector<Case>{
             {"/login.php?loginname=me&password=secret&secure=1", "/login.php?loginname=me&password=&secure=1"},
             {"/login.php?password=a&password=b", "/login.php?password=&password="},
             {"/x.php?pass%77ord=secret", "/x.php?pass%77ord="},
             {"http://127.0.0.1:8/a?x=1&password=p#top", "http://127.0.0.1:8/a?x=1&password=#top"},
             {"/x.php?password", "/x.php?password"},
             {"/x.php?passwd=kept&response=kept", "/x.php?passwd=kept&response=kept"},
             {"/x.php?a=1&&b", "/x.php?a=1&&b"},
             {"/x.php?", "/x.php?"},
             {"/main.php", "/main.php"},
         }) {
        EXPECT_EQ(uriForLog(mkuri(c.uri)).toString(), c.shown) << c.uri;
    }
}

TEST(Text, CommaNumbers) {
    EXPECT_EQ(readCommaNumber("1,234,567"), 1234567);
    EXPECT_EQ(readCommaNumber("0"), 0);
    EXPECT_EQ(readCommaNumber("-1,000"), -1000);
    // The whole text must be a number once its commas are gone, so a trailing blank or line break
    // is refused, as is a lone comma, which leaves no digits.
    for (const std::string text : {"1,234 ", "", ",", "12a", "1.5", "1,234\n"})
        EXPECT_THROW(readCommaNumber(text), std::runtime_error) << text;
}

TEST(Text, MkuriTakesReferencesAndRefusesTheRest) {
    // A path without scheme or host is accepted as a relative reference.
    EXPECT_EQ(mkuri("/charpane.php").path, "/charpane.php");
    EXPECT_EQ(mkuri("http://www.kingdomofloathing.com/").toString(), "http://www.kingdomofloathing.com/");
    // The bracket that opens an IPv6 host is not closed; the case below has a raw blank, which a
    // URI may not contain.
    EXPECT_THROW(mkuri("http://[::1"), std::runtime_error);
    EXPECT_THROW(mkuri("a b"), std::runtime_error);
}

}  // namespace
}  // namespace quelvane
