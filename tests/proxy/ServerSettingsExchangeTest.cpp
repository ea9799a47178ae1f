// The settings exchange in-process on the stand-in's action bar, through the page road's request
// record of the session "abc123".
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Limits.h"
#include "proxy.h"
#include "State.h"
#include "support/PageRoadSupport.h"
#include "support/ScopedLimit.h"
#include "ZeV/HttpLowlevel.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// The tests compare this target whole with the journal's, so the order of its parameters and the
// "+" for each space count.
const std::string fetchTarget = "/actionbar.php?action=fetch&for=quelvane+2.21b-testing+by+Ostrel&format=json";

// The same marker goes into three statesets under a name of its own in each, so reading one marker
// tells which state is in place. The first set stays empty.
StateSets stateWith(const std::string& marker) {
    return StateSets{{},
                     {{"character", "Testchar"}, {"ascension number", "13"}, {"day", "5"}, {"pwd", md5Hex("abc123")}},
                     {{"marker", marker}},
                     {{"ascension marker", marker}},
                     {{"day marker", marker}}};
}

// The text comes from buildServerSettings itself, so an expectation follows its format instead of
// repeating it. The turn count is what makes settings old: the session stands at 12345, so 12344
// is refused while 12345 and 12346 are taken.
std::string settingsText(const StateSets& state, int64_t turnsplayed) {
    StateCell cell(state);
    return printJson(buildServerSettings(cell, turnsplayed));
}

class ServerSettingsExchangeTest : public ::testing::Test {
protected:
    // The member initializers run before this body, so ref_ already has its state cell here.
    ServerSettingsExchangeTest() { ref_.stateCell->set(stateWith("local")); }
    // The body of a destructor runs before the members go, so the status refreshes that a fetch
    // started end while the server still answers.
    ~ServerSettingsExchangeTest() override { settledCounts(server_); }

    // The text goes in as it is, so a test can also store a bar that is no JSON.
    void setActionBar(const std::string& text) const { server_.setSession({{"id", "abc123"}, {"actionbar", text}}); }
    std::string actionBar() const { return server_.sessions()["abc123"]["actionbar"]; }
    // Method and target of every request but the status requests.
    std::vector<std::string> requests() const {
        std::vector<std::string> seen;
        for (const nlohmann::json& entry : server_.journal()) {
            const std::string target = entry["target"];
            // Status refreshes run beside the exchange, so their number and place in the journal
            // vary from run to run.
            if (!target.starts_with("/api.php")) seen.push_back(entry["method"].get<std::string>() + " " + target);
        }
        return seen;
    }
    // This file holds the character stateset alone, in its printed form.
    std::string storedCharacterFile() const { return slurp(pipeline_.dir.file("data/state/char-Testchar.state")); }

    StandinServer server_;
    InProcessPipeline pipeline_;
    // Its initializer uses server_ and pipeline_, and members are initialized in the order of
    // their declaration, so it has to stay below both.
    RefType ref_ = makePageRef(pipeline_.context(server_, "PHPSESSID=abc123", "Testchar"));
};

TEST_F(ServerSettingsExchangeTest, StoreReplacesEveryStoredSettingsMemberByOneAtTheEnd) {
    // The bar holds two settings members of different types between members of others. The others
    // must come through in their order, the nested null included.
    setActionBar(R"({"whichpage":0,"quelvane state":"old","pages":[[null]],"quelvane state":{"x":1},"last":true})");
    const std::string expected = R"({"whichpage":0,"pages":[[null]],"last":true,"quelvane state":)" +
                                 settingsText(stateWith("local"), 12345) + "}";
    // This empties the journal, so that requests() begins with the exchange; the action bar set
    // above stays.
    server_.reset();

    EXPECT_EQ(storesettings(ref_, *ref_.stateCell), expected);
    EXPECT_EQ(actionBar(), expected);
    // The bar is read first, then the turn count from the character pane, and the POST comes last,
    // once the whole new text is known.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + fetchTarget, "GET /charpane.php", "POST /actionbar.php"}));
    const nlohmann::json journal = server_.journal();
    for (const nlohmann::json& entry : journal) {
        if (entry["method"] != "POST") continue;
        // The bar is the last field and is form-escaped as a whole, so an "&" or "=" inside a
        // setting cannot end it early.
        EXPECT_EQ(entry["body"],
                  "action=set&for=quelvane+2.21b-testing+by+Ostrel&format=json&bar=" + formEscape(expected));
    }
}

TEST_F(ServerSettingsExchangeTest, LoadTakesBackWhatTheActionBarHoldsAndStoresTheState) {
    // The result names the statesets taken over, as printed JSON; settings that are too old give
    // the list "Nothing" instead.
    const std::string four = R"(["account","skills","ascension flags","day flags"])";
    struct Case {
        std::string what;
        std::string bar;
        std::optional<std::string> result;
        std::string marker;  // of the character stateset afterwards
    };
    const std::vector<Case> cases = {
        {"settings of this moment",
         R"({"whichpage":0,"quelvane state":)" + settingsText(stateWith("stored"), 12345) + "}", four, "stored"},
        {"settings stored later", R"({"quelvane state":)" + settingsText(stateWith("later"), 12346) + "}", four,
         "later"},
        {"older settings", R"({"quelvane state":)" + settingsText(stateWith("older"), 12344) + "}", R"(["Nothing"])",
         "local"},
        {"the first of two members",
         R"({"quelvane state":)" + settingsText(stateWith("first"), 12345) + R"(,"quelvane state":"junk"})", four,
         "first"},
    };
    for (const Case& c : cases) {
        // Each case starts from the same local state, otherwise the marker of the case before
        // could pass for a refusal.
        ref_.stateCell->set(stateWith("local"));
        setActionBar(c.bar);
        testing::internal::CaptureStdout();
        EXPECT_EQ(loadsettings(ref_, *ref_.stateCell), c.result) << c.what;
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(getState(*ref_.stateCell, "character", "marker"), c.marker) << c.what;
        // The message must appear in exactly the case that keeps the local marker.
        EXPECT_EQ(printed.find("server settings are old") != std::string::npos, c.marker == "local")
            << c.what << ": " << printed;
        // The state was stored, taken over or not.
        EXPECT_EQ(storedCharacterFile(), "fromList [(\"marker\",\"" + c.marker + "\")]\n") << c.what;
    }

    // Without settings nothing more is asked for, and nothing changes.
    setActionBar(R"({"whichpage":0})");
    // The cell now differs from the file, which still holds "first" from the last case. A store
    // that should not happen would therefore show in the file.
    ref_.stateCell->set(stateWith("none stored"));
    server_.reset();
    EXPECT_EQ(loadsettings(ref_, *ref_.stateCell), std::nullopt);
    // Without a settings member there is no turn count to compare with, so the character pane is
    // not asked for.
    EXPECT_EQ(requests(), std::vector<std::string>{"GET " + fetchTarget});
    EXPECT_EQ(ref_.stateCell->get(), stateWith("none stored"));
    EXPECT_EQ(storedCharacterFile(), "fromList [(\"marker\",\"first\")]\n");
}

TEST_F(ServerSettingsExchangeTest, AnActionBarThatCannotBeReadSendsNothing) {
    // An array, a text that is no JSON, and two values one after the other: none of them is one
    // JSON object.
    for (const std::string bar : {"[1,2]", "not json", R"({"a":1} {"b":2})"}) {
        setActionBar(bar);
        server_.reset();
        EXPECT_THROW(storesettings(ref_, *ref_.stateCell), std::runtime_error) << bar;
        EXPECT_THROW(loadsettings(ref_, *ref_.stateCell), std::runtime_error) << bar;
        // One fetch for each of the two calls: both end at the bar, before the character pane and
        // before a POST.
        EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + fetchTarget, "GET " + fetchTarget})) << bar;
        EXPECT_EQ(actionBar(), bar);
    }

    // The bar is a readable object again, so the lost login is the one reason left to fail.
    setActionBar("{}");
    server_.setSession({{"id", "abc123"}, {"loggedin", false}});
    server_.reset();
    EXPECT_THROW(storesettings(ref_, *ref_.stateCell), NotLoggedInException);
    EXPECT_THROW(loadsettings(ref_, *ref_.stateCell), NotLoggedInException);
    for (const std::string& request : requests()) EXPECT_FALSE(request.starts_with("POST")) << request;
    EXPECT_EQ(actionBar(), "{}");

    // Logged in again, so that the status refreshes after the fetches end well.
    server_.setSession({{"id", "abc123"}, {"loggedin", true}});
    EXPECT_EQ(loadsettings(ref_, *ref_.stateCell), std::nullopt);
}

// Each read of an exchange may take its own limit, but together they take no longer: one slow
// game server holds the page worker only so long.
TEST_F(ServerSettingsExchangeTest, TheReadsOfAnExchangeShareOneDeadline) {
    // A read of 400 ms fits into the 700 ms alone, but the two of an exchange take 800 ms, so the
    // shared deadline ends the second.
    ScopedLimit answer(timeLimits.serverAnswer, 700ms);
    // The bar needs settings here, because loadsettings ends after its first read when it finds
    // none.
    setActionBar(R"({"quelvane state":)" + settingsText(stateWith("stored"), 12345) + "}");
    server_.setConfig({{"delays", {{"/actionbar.php", 400}, {"/charpane.php", 400}}}});
    server_.reset();
    using Exchange = std::function<void()>;
    for (const auto& [name, exchange] : std::vector<std::pair<std::string, Exchange>>{
             {"storesettings", [&] { storesettings(ref_, *ref_.stateCell); }},
             {"loadsettings", [&] { loadsettings(ref_, *ref_.stateCell); }},
         }) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        try {
            exchange();
            // Reached when the exchange ends without an exception; it marks the test as failed and
            // the loop goes on.
            ADD_FAILURE() << "two reads of 400 ms within 700 ms";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::timed_out);
            // With 0 as its last argument rfind tries position 0 alone, so this checks that the
            // message begins so.
            EXPECT_EQ(std::string(e.what()).rfind(name + ": the settings exchange was not complete within 700 ms", 0),
                      0u)
                << e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the second read was given the rest of the time, about 300 ms,
        // and was not refused at once.
        EXPECT_GE(took, 700ms);
        EXPECT_LT(took, 1500ms);
    }
    // Both reads of each exchange went out, so the time ran out during the second one.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + fetchTarget, "GET /charpane.php", "GET " + fetchTarget,
                                                    "GET /charpane.php"}))
        << "nothing posted";
    EXPECT_EQ(getState(*ref_.stateCell, "character", "marker"), "local") << "nothing taken over";

    // Without delays again, so that the status refreshes after a fetch that ends well.
    server_.setConfig({{"delays", nlohmann::json::object()}});
    ref_.pageFetch(ref_, mkuri("/main.php"), std::nullopt);
}

}  // namespace
}  // namespace quelvane
