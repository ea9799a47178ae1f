// The state store against the stand-in game server, with the proxy's own state database workers.
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuelvaneServer.h"
#include "QuelvaneServer/Databases.h"
#include "State.h"
#include "support/EnvVar.h"
#include "support/StandinRef.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"
#include "ZeV/Command.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

class StandinCharacter {
public:
    StandinCharacter() : dataDir_("QUELVANE_DIRECTORY", dir_.path()) {}

    // A request of the session, its state database actions queued on the workers.
    RefType ref(const std::string& sessionId) const {
        RefType r = standinRef(server, "PHPSESSID=" + sessionId);
        r.connection.characterName = "Testchar";
        r.sessionData.withStateDb = [caches = caches_](const RefType& request, DbAction action) {
            withStateDb(*caches, request, std::move(action));
        };
        return r;
    }

    // Waits until every action queued so far on the character's state database has run.
    static void drain(const RefType& ref) {
        auto done = std::make_shared<std::promise<void>>();
        ref.sessionData.withStateDb(ref, [done](Database&) { done->set_value(); });
        done->get_future().wait();
    }

    // Requests to `path` since the journal was last emptied.
    std::vector<nlohmann::json> requestsTo(const std::string& path) const {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& entry : server.journal())
            if (entry["target"].get<std::string>().starts_with(path)) found.push_back(entry);
        return found;
    }

    StandinServer server;

private:
    TempDir dir_;
    ScopedEnv dataDir_;
    std::shared_ptr<DatabaseCaches> caches_ = std::make_shared<DatabaseCaches>();
};

std::string cookieOf(const nlohmann::json& entry) {
    for (const nlohmann::json& header : entry["headers"])
        if (header[0] == "Cookie") return header[1];
    return "";
}

// What the login road does with the state: empty the session's file, load, store.
StateSets logIn(const RefType& ref) {
    clearSessionState(ref);
    ref.stateCell->set(loadStatesets(ref));
    storeStatesets(ref);
    StandinCharacter::drain(ref);
    return *ref.stateCell->get();
}

TEST(StatesetsOnTheStandin, EachLoginFindsItsAscensionAndDay) {
    struct Login {
        std::string what;
        nlohmann::json changes;  // the game's numbers from this login on
        std::string ascension;
        std::string day;
        size_t sheetReads;  // one per day map, file and table, that has not seen the game day
    };
    const std::vector<Login> logins = {
        {"first login", {{"id", "abc123"}}, "13", "5", 2},
        {"another login on the same day", {{"id", "sameday"}, {"character", "Testchar"}}, "13", "5", 0},
        {"login on the next game day",
         {{"id", "nextday"}, {"character", "Testchar"}, {"rollover", 1700086400}, {"daythisrun", 6}},
         "13",
         "6",
         2},
        {"login after an ascension, same rollover",
         {{"id", "newrun"},
          {"character", "Testchar"},
          {"ascensions", 13},
          {"turnsplayed", 13000},
          {"turnsthisrun", 0},
          {"daythisrun", 1}},
         "14",
         "1",
         2},
    };
    StandinCharacter character;
    for (const Login& login : logins) {
        const std::string id = login.changes["id"];
        character.server.setSession(login.changes);
        character.server.reset();
        RefType ref = character.ref(id);
        testing::internal::CaptureStdout();
        const StateSets state = logIn(ref);
        const std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(state.session, (StringMap{{"ascension number", login.ascension},
                                            {"character", "Testchar"},
                                            {"day", login.day},
                                            {"pwd", md5Hex(id)}}))
            << login.what;
        for (const std::string line : {"Retrieving session data...\n", "retrieved name=Testchar\n",
                                       "Retrieving day data...\n", "DB:Retrieving day data...\n"})
            EXPECT_NE(output.find(line), std::string::npos) << login.what << ": " << line;
        EXPECT_EQ(output.find("failed"), std::string::npos) << login.what << ": " << output;
        EXPECT_EQ(character.requestsTo("/charsheet.php").size(), login.sheetReads) << login.what;
        // the database preparation asks with the request's own session
        const auto status = character.requestsTo("/api.php");
        ASSERT_EQ(status.size(), 1U) << login.what;
        EXPECT_EQ(cookieOf(status[0]), "PHPSESSID=" + id) << login.what;
    }

    // a later page of the last session asks the game nothing
    character.server.reset();
    RefType later = character.ref("newrun");
    testing::internal::CaptureStdout();
    later.stateCell->set(loadStatesets(later));
    StandinCharacter::drain(later);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(character.server.journal().empty());
    EXPECT_EQ(getState(*later.stateCell, "session", "day"), "1");

    Database db(getFilePath("state", "character-Testchar.state.sqlite3"));
    EXPECT_EQ(dbQuery(db, "SELECT ascensionnumber, rollover, ascensionday FROM daymap ORDER BY ascensionday;"),
              (std::vector<DbRow>{{"14", "1700086400", "1"}, {"13", "1700000000", "5"}, {"13", "1700086400", "6"}}));
    EXPECT_EQ(dbQuery(db, "SELECT name FROM sqlite_master WHERE name GLOB 'day_*' ORDER BY name;"),
              (std::vector<DbRow>{{"day_13_5"}, {"day_13_6"}, {"day_14_1"}}));
    EXPECT_EQ(dbQuery(db, "SELECT value FROM session_" + md5Hex("newrun") + " WHERE name = 'day';"),
              std::vector<DbRow>{{"1"}});
}

TEST(StatesetsOnTheStandin, ALoggedOutSessionLoadsNothing) {
    StandinCharacter character;
    character.server.setSession({{"id", "gone"}, {"character", "Testchar"}, {"loggedin", false}});
    RefType ref = character.ref("gone");
    testing::internal::CaptureStdout();
    EXPECT_THROW(loadStatesets(ref), NotLoggedInException);
    StandinCharacter::drain(ref);
    const std::string output = testing::internal::GetCapturedStdout();
    // the preparation fails on its own thread, which reports it and goes on
    EXPECT_NE(output.find("database action failed"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(getFilePath("state", "session-" + md5Hex("gone") + ".state")));
}

}  // namespace
}  // namespace quelvane
