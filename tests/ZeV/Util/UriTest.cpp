/*
 * Exercises Uri through its two parsers, its printing, its resolving against a base and its port
 * lookup. Each part is kept with its own delimiter, so an absent query ("") and an empty one ("?")
 * stay apart and a parsed text prints back unchanged. Relative references go through
 * parseReference and then relativeTo, whose base comes from parseAbsolute.
 */
#include "ZeV/Util/Uri.h"

#include <gtest/gtest.h>

namespace quelvane {
namespace {

TEST(Uri, SplitsIntoPartsAndPrintsBack) {
    struct Case {
        const char* text;
        const char* scheme;
        // Null means that no authority is expected, which differs from an authority with an empty
        // port.
        const char* host;
        const char* port;
        const char* path;
        const char* query;
    };
    for (const Case& c : {
             Case{"http://www.example.com/", "http:", "www.example.com", "", "/", ""},
             Case{"http://127.0.0.1:8080/main.php?a=1&b=2", "http:", "127.0.0.1", ":8080", "/main.php", "?a=1&b=2"},
             Case{"/charpane.php", "", nullptr, "", "/charpane.php", ""},
             Case{"inv_use.php?which=3&pwd", "", nullptr, "", "inv_use.php", "?which=3&pwd"},
             Case{"?", "", nullptr, "", "", "?"},
         }) {
        SCOPED_TRACE(c.text);
        std::optional<Uri> uri = Uri::parseReference(c.text);
        // Ends the whole test on failure, since the lines below dereference the optional.
        ASSERT_TRUE(uri);
        EXPECT_EQ(uri->scheme, c.scheme);
        EXPECT_EQ(uri->authority.has_value(), c.host != nullptr);
        if (c.host) {
            EXPECT_EQ(uri->authority->host, c.host);
            EXPECT_EQ(uri->authority->port, c.port);
        }
        EXPECT_EQ(uri->path, c.path);
        EXPECT_EQ(uri->query, c.query);
        EXPECT_EQ(uri->toString(), c.text);
    }
}

TEST(Uri, RefusesTextsThatAreNoReference) {
    // In turn: a space, brackets in a path, a space in the host, a percent sign without two hex
    // digits, and quotes.
    for (const char* text : {"a b", "/x[1]", "http://a b/", "%zz", "\"quoted\""})
        EXPECT_FALSE(Uri::parseReference(text)) << text;
    EXPECT_FALSE(Uri::parseAbsolute("/relative.php"));
    EXPECT_TRUE(Uri::parseAbsolute("http://h/"));
}

TEST(Uri, ResolvesAgainstABase) {
    // The normal examples of RFC 3986, 5.4.1, and the paths the game redirects to.
    Uri base = *Uri::parseAbsolute("http://a/b/c/d;p?q");
    // The base's last segment, "d;p", gives way to the reference's path: "../../../g" starts from
    // "/b/c/", and the third ".." finds nothing left to remove, giving "/g".
    for (auto [ref, expected] : std::initializer_list<std::pair<const char*, const char*>>{
             {"g", "http://a/b/c/g"},
             {"./g", "http://a/b/c/g"},
             {"g/", "http://a/b/c/g/"},
             {"/g", "http://a/g"},
             {"//g", "http://g"},
             {"?y", "http://a/b/c/d;p?y"},
             {"g?y", "http://a/b/c/g?y"},
             {"#s", "http://a/b/c/d;p?q#s"},
             {"", "http://a/b/c/d;p?q"},
             {"..", "http://a/b/"},
             {"../g", "http://a/b/g"},
             {"../../../g", "http://a/g"},
             {"g;x=1/../y", "http://a/b/c/y"},
             {"http://other:81/x", "http://other:81/x"},
             // Without an authority a path of "//" would print as one.
             {"J:.//.//", "J:/.//"},
             {"J:/a/..//b", "J:/.//b"},
         }) {
        EXPECT_EQ(Uri::parseReference(ref)->relativeTo(base).toString(), expected) << ref;
    }
    Uri server = *Uri::parseAbsolute("http://127.0.0.1:9000/");
    EXPECT_EQ(Uri::parseReference("login.php")->relativeTo(server).toString(), "http://127.0.0.1:9000/login.php");
    // Here the double slash arises from the merge: "/a" and ".//x" give "/.//x".
    Uri noAuthority = *Uri::parseAbsolute("J:/a");
    EXPECT_EQ(Uri::parseReference(".//x")->relativeTo(noAuthority).toString(), "J:/.//x");
}

TEST(Uri, PortOrDefault) {
    EXPECT_EQ(Uri::parseAbsolute("http://h:8080/")->portOr(80), 8080);
    EXPECT_EQ(Uri::parseAbsolute("http://h/")->portOr(80), 80);
    // 65616 is 65536 + 80, so a port cut to 16 bits would show up as 80.
    EXPECT_EQ(Uri::parseAbsolute("http://h:65616/")->portOr(80), 65616);
    // Too large for 32 bits: the result is -1, not the default.
    EXPECT_EQ(Uri::parseAbsolute("http://h:99999999999/")->portOr(80), -1);
}

}  // namespace
}  // namespace quelvane
