/*
 * Checks how the api.php status, inventory and item texts are requested, refused and read. The
 * request tests put one answer under one exact path in a ScriptedGame, let the request functions
 * fetch it, and compare the text returned, the text printed and the calls recorded. The field,
 * object and inventory tests set the status text directly through withStatus, so that malformed
 * texts reach the readers too. The last test sends the same requests to a StandinServer. Standard
 * output is captured where printing, or its absence, is part of the behaviour.
 */
#include "ZeV/Api.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedRef.h"
#include "support/StandinRef.h"
#include "support/StandinServer.h"

namespace quelvane {
namespace {

// The scripted answers are keyed by the whole path, so the order of the parameters and the plus
// signs for blanks are part of what the tests hold fast.
const std::string statusPath = "/api.php?what=status,inventory&for=quelvane+2.21b-testing+by+Ostrel&format=json";
const std::string itemPath = "/api.php?what=item&for=quelvane+2.21b-testing+by+Ostrel&format=json&id=25";

// `finalPath` is the address the fetch ends at, which is how a logged-out session shows: its test
// passes /login.php here while the requested path stays the same.
std::shared_ptr<ScriptedGame> answering(const std::string& path, const std::string& body,
                                        const std::string& finalPath = "/api.php") {
    auto game = std::make_shared<ScriptedGame>();
    game->answers[path] = {body, "http://game.test" + finalPath + "?what=x"};
    return game;
}

// The body has a blank in front and a newline behind, so a text that was parsed and printed again
// would not compare equal.
TEST(ApiRequests, StatusTextIsGivenUnchangedWhenItIsAnObject) {
    const std::string body = " {\"status\":{\"name\":\"Testchar\"},\"inventory\":{}}\n";
    auto game = answering(statusPath, body);
    testing::internal::CaptureStdout();
    EXPECT_EQ(requestApiStatusInventory(scriptedRef(game)), body);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(game->calls, std::vector<std::string>{"plainFetch GET " + statusPath});
}

// The item comes back parsed. Printing it with "name" still before "id" shows that members keep
// their order instead of being sorted.
TEST(ApiRequests, ItemIsAnyObjectOrArray) {
    for (const std::string body : {"[]", "{\"name\":\"seal tooth\",\"id\":\"25\"}"}) {
        auto game = answering(itemPath, body);
        EXPECT_EQ(printJson(requestApiItem(25, scriptedRef(game))), body);
        EXPECT_EQ(game->calls, std::vector<std::string>{"plainFetch GET " + itemPath});
    }
}

TEST(ApiRequests, OtherAnswersArePrintedAndRefused) {
    struct Case {
        std::string request;
        std::string body;
    };
    // An array is refused as a status although it is accepted as an item. The last body begins
    // with a complete object and is refused all the same, since nothing but the object may stand
    // in the answer.
    for (const Case& c : std::vector<Case>{
             {"status,inventory", "[]"},
             {"status,inventory", "\"text\""},
             {"status,inventory", "Error: the 'for' parameter is required."},
             {"item", "5"},
             {"item", "{\"a\":1} trailing"},
         }) {
        const bool status = c.request == "status,inventory";
        RefType ref = scriptedRef(answering(status ? statusPath : itemPath, c.body));
        testing::internal::CaptureStdout();
        try {
            if (status)
                requestApiStatusInventory(ref);
            else
                requestApiItem(25, ref);
            // Reached only when the request returned normally. An exception of another type is not
            // caught here and fails the test by leaving its body.
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const ApiPageException& e) {
            EXPECT_EQ(std::string(e.what()), "Error loading API, page returned: " + c.body);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "API " + c.request + " returned:\n  ===\n\n" + c.body + "\n\n  ===\n\n\n");
    }
}

// The body is the same "[]" that raises ApiPageException when it comes from /api.php. Here the
// final address decides, so the exception differs and nothing is printed.
TEST(ApiRequests, ALoggedOutSessionIsNoApiFailure) {
    RefType ref = scriptedRef(answering(statusPath, "[]", "/login.php"));
    testing::internal::CaptureStdout();
    EXPECT_THROW(requestApiStatusInventory(ref), NotLoggedInException);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

RefType withStatus(const std::string& text) {
    auto game = std::make_shared<ScriptedGame>();
    game->status = text;
    return scriptedRef(game);
}

// Each value stands in both fields, and the ascension number is the count plus one: 12.5 rounds to
// 12 and gives 13, while 13.5 rounds to 14 and gives 15. Strings are read more strictly than
// numbers: "12.0" fails where 12.5 as a number reads.
TEST(StatusFields, NumbersAsJsonNumbersOrNumericStrings) {
    const std::string failure = "(fails)";
    struct Case {
        std::string value;  // of "ascensions" and of "rollover"
        std::string ascensionNumber;
        std::string rollover;
    };
    for (const Case& c : std::vector<Case>{
             {"12", "13", "12"},
             {"\"12\"", "13", "12"},
             {"\" 12\"", "13", "12"},  // a leading blank reads
             {"12.5", "13", "12"},     // ties go to the even neighbour
             {"13.5", "15", "14"},
             {"1.3e9", "1300000001", "1300000000"},
             {"\"12 \"", failure, failure},
             {"\"1,2\"", failure, failure},
             {"\"12.0\"", failure, failure},
             {"null", failure, failure},
             {"[12]", failure, failure},
         }) {
        // This stands outside the try block below, so a bad value may fail only when its field is
        // read, not when the fields are made.
        const ApiStatusFields fields =
            getApiStatusFields(withStatus("{\"status\":{\"name\":\"Testchar\",\"ascensions\":" + c.value +
                                          ",\"rollover\":" + c.value + "},\"inventory\":{}}"));
        auto text = [&](const std::function<int64_t()>& field) {
            try {
                return std::to_string(field());
            } catch (const std::runtime_error&) {
                return failure;
            }
        };
        EXPECT_EQ(text([&] { return fields.ascensionNumber(); }), c.ascensionNumber) << c.value;
        EXPECT_EQ(text([&] { return fields.rollover(); }), c.rollover) << c.value;
        EXPECT_EQ(fields.name(), "Testchar");
    }
}

TEST(StatusFields, EachFieldFailsOnItsOwn) {
    const ApiStatusFields fields = getApiStatusFields(withStatus("{\"status\":{\"name\":7,\"ascensions\":\"2\"}}"));
    EXPECT_THROW(fields.name(), std::runtime_error);
    EXPECT_THROW(fields.rollover(), std::runtime_error);
    EXPECT_EQ(fields.ascensionNumber(), 3);
}

// The ascension count is one of the game's counts, from 0 to 2^31 - 1: any other value makes the
// whole status unreadable when it arrives, and the ascension number fails on its own too. The
// rollover, a Unix time, is bound by nothing but its 64 bits.
TEST(StatusFields, TheAscensionCountIsAGameCount) {
    // Both roads, the request and the single field, must fail with this same message.
    const std::string refused = "api.php status: \"ascensions\" is no whole number from 0 to 2147483647";
    struct Case {
        std::string value;  // of "ascensions" and of "rollover"
        std::string ascensionNumber;
    };
    // The count -0.4 rounds to 0 and gives 1. The largest count, 2147483647, gives 2147483648,
    // which no longer fits 32 signed bits. The value 18446744073709551616 is 2^64, which would
    // wrap to an acceptable 0 in 64 bits, and adding one to 9223372036854775807 would overflow, so
    // the range has to be checked before either can happen.
    for (const Case& c : std::vector<Case>{
             {"0", "1"},
             {"2147483647", "2147483648"},
             {"\"2147483647\"", "2147483648"},
             {"\"007\"", "8"},
             {"\" 12\"", "13"},
             {"-0.4", "1"},
             {"2147483648", refused},
             {"\"2147483648\"", refused},
             {"-1", refused},
             {"\"-5\"", refused},
             {"9223372036854775807", refused},
             {"\"9223372036854775807\"", refused},
             {"18446744073709551616", refused},
             {"\"18446744073709551616\"", refused},
             {"1e300", refused},
             {"\"\"", refused},
             {"\" \"", refused},
         }) {
        const std::string body = "{\"status\":{\"name\":\"Testchar\",\"ascensions\":" + c.value +
                                 ",\"rollover\":9223372036854775807},\"inventory\":{}}";
        // Turns a result or an error message into one string, so accepted and refused cases share
        // the same comparison.
        auto outcome = [&](const std::function<std::string()>& read) {
            try {
                return read();
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        };
        const bool accepted = c.ascensionNumber != refused;
        testing::internal::CaptureStdout();
        EXPECT_EQ(outcome([&] { return requestApiStatusInventory(scriptedRef(answering(statusPath, body))); }),
                  accepted ? body : refused)
            << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.value;
        const ApiStatusFields fields = getApiStatusFields(withStatus(body));
        EXPECT_EQ(outcome([&] { return std::to_string(fields.ascensionNumber()); }), c.ascensionNumber) << c.value;
        // The rollover is the largest 64-bit signed value in each case and still reads when the
        // count beside it is refused.
        EXPECT_EQ(fields.rollover(), 9223372036854775807) << c.value;
    }
    // Without a count the status is still readable.
    const std::string body = R"({"status":{"name":"Testchar"},"inventory":{}})";
    EXPECT_EQ(requestApiStatusInventory(scriptedRef(answering(statusPath, body))), body);
}

TEST(StatusObjects, TheMembersOfTheStatusText) {
    RefType ref = withStatus(R"({"status":{"name":"Testchar","lastadv":{"name":"The Spooky Forest"}},"inventory":{}})");
    EXPECT_EQ(printJson(getApiStatusObject(ref)), R"({"name":"Testchar","lastadv":{"name":"The Spooky Forest"}})");
    EXPECT_EQ(printJson(getApiInventoryObject(ref)), "{}");

    // A text that is no object, one whose "status" is an array and one without "status" fail
    // alike.
    for (const std::string text : {"[]", "nonsense", R"({"status":[],"inventory":{}})", R"({"inventory":{}})"})
        EXPECT_THROW(getApiStatusObject(withStatus(text)), std::runtime_error) << text;
}

TEST(Inventory, PairsInTheObjectsOrder) {
    RefType ref = withStatus(R"({"status":{},"inventory":{"25":"3","1003":7,"2":2.5,"9":"0"}})");
    EXPECT_EQ(getApiInventory(ref), (std::vector<std::pair<int64_t, int64_t>>{{25, 3}, {1003, 7}, {2, 2}, {9, 0}}));
}

TEST(Inventory, UnreadableIdsAndCounts) {
    // Strings that do not read as numbers, as id or as count, raise UserError; "3 " fails for its
    // trailing blank.
    for (const std::string inventory : {R"({"x25":1})", R"({"25":"three"})", R"({"25":"3 "})"})
        EXPECT_THROW(getApiInventory(withStatus(R"({"inventory":)" + inventory + "}")), UserError) << inventory;
    EXPECT_THROW(getApiInventory(withStatus(R"({"inventory":{"25":true}})")), std::runtime_error);
}

// The server is told to write its numbers first as strings, then as JSON numbers, and the same
// results are expected from both.
TEST(ApiOnTheWire, StatusFieldsAndInventoryFromEitherFormOfNumbers) {
    StandinServer server;
    RefType ref = standinRef(server, "PHPSESSID=abc123");
    for (const std::string numbers : {"string", "number"}) {
        SCOPED_TRACE(numbers);
        server.setSession({{"id", "abc123"}, {"numbers", numbers}, {"rollover", 1712345678}});
        const ApiStatusFields fields = getApiStatusFields(ref);
        EXPECT_EQ(fields.name(), "Testchar");
        EXPECT_EQ(fields.ascensionNumber(), 13);
        EXPECT_EQ(fields.rollover(), 1712345678);
        EXPECT_EQ(getApiInventory(ref), (std::vector<std::pair<int64_t, int64_t>>{{25, 3}, {1003, 7}}));
    }
    const JsonValue item = requestApiItem(1003, ref);
    ASSERT_NE(item.find("name"), nullptr);
    EXPECT_EQ(*item.find("name")->as<std::string>(), "soda water");
    // An id the server does not know is answered with an empty array, which counts as a valid item
    // answer and does not throw.
    EXPECT_EQ(printJson(requestApiItem(999999, ref)), "[]");

    testing::internal::CaptureStdout();
    // No session with this id was set on the server, so the request has to end as logged out,
    // without printing the page.
    EXPECT_THROW(requestApiStatusInventory(standinRef(server, "PHPSESSID=zzz999")), NotLoggedInException);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Ties the path constant used by the scripted tests to what really goes over the wire.
    EXPECT_EQ(server.journal()[0]["target"], statusPath);
}

}  // namespace
}  // namespace quelvane
