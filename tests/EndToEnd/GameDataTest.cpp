// The built proxy fills cache/data/ from the stand-in's download sources at its first start,
// answering 503 until it has; its scripts read every kind of game data through the page road;
// a failing primary source falls back; and a second start on fresh files downloads nothing.
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HardcodedGameStuff.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Not;

// Pass-through scripts but for the printer, which shows what every data function gives.
const std::string dataPrinter = R"(
local function keys(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = tostring(k) end
  table.sort(out)
  return table.concat(out, ",")
end
local fax = get_faxbot_monsterlist()
local groups = get_pulverize_groups()
local burrito = get_item_data_by_name("insanely spicy bean burrito")
local vida = get_item_data_by_id(1418)
local lines = {
  "current=" .. get_current_quelvane_version(),
  "latest=" .. get_latest_quelvane_version(),
  "semirares=" .. table.concat(get_semirare_encounters(), "|"),
  "fax=" .. #fax .. ":" .. fax[2].name .. "/" .. fax[2].command .. "/" .. fax[2].category .. "/" .. fax[2].description,
  "groups=" .. #groups .. ":" .. groups[3].label .. ":" .. keys(groups[3].items),
  "choice2=" .. table.concat(get_fallback_choicespoilers()[2], "|"),
  "burrito=" .. burrito.id .. "/" .. burrito.fullness,
  "vida=" .. vida.name .. "/" .. vida.spleen,
  "status=" .. get_status_info().name,
  "inventory=" .. keys(get_inventory_counts()),
  "recipes=" .. get_recipes():sub(1, 18),
}
return "<pre id=gamedata>" .. table.concat(lines, "\n") .. "</pre>" .. text
)";

std::string gameData(const std::string& latest) {
    return "<pre id=gamedata>current=v2.21b-testing\nlatest=" + latest +
           "\nsemirares=All The Rave|Bad Medicine is What You'll Get\n"
           "fax=2:Knob Goblin Elite Guard Captain/kgeguardcaptain/Goblins/Knob Goblin Elite Guard Captain\n"
           "groups=3:Worthless:1,316\nchoice2=gain a rubber axe|skip it\nburrito=316/3\nvida=agua de vida/4\n"
           "status=Testchar\ninventory=1003,25\nrecipes=[(\"Tequila Sunrise</pre>";
}

class GameDataEndToEnd : public ::testing::Test {
protected:
    GameDataEndToEnd() {
        for (const char* name : {"intercept.lua", "process-page.lua", "automate.lua", "chat.lua"})
            std::filesystem::copy_file(std::string(QUELVANE_SOURCE_DIR) + "/scripts/" + name,
                                       proxy.work.file("scripts/") + name);
        std::ofstream(proxy.work.file("scripts/printer.lua")) << dataPrinter;
        proxy.recordLogin("abc123", "Testchar", 13);
    }

    std::string site(const std::string& source) const { return proxy.standin.baseUrl() + "downloads/" + source; }
    void setMirror(const std::string& mode) const { proxy.standin.setDownloads({{"modes", {{"mirror", mode}}}}); }
    // Sends an empty object, which names no mode to set, just to read the download count from the
    // answer.
    int served() const { return proxy.standin.setDownloads(nlohmann::json::object())["served"].get<int>(); }
    std::string dataFile(const std::string& name) const { return slurp(proxy.work.file("cache/data/" + name)); }

    ProxyUnderTest proxy;

private:
    // The overrides last as long as the fixture, so a second start within a test sees the same
    // sources as the first.
    ScopedEnv mirror_{mirrorSetting, site("mirror")};
    ScopedEnv repository_{repositorySetting, site("repo")};
    ScopedEnv sourceFile_{sourceFileSetting, site("source/KoLmafia.java")};
    ScopedEnv userScripts_{userScriptSetting, site("userscripts")};
    ScopedEnv faxbot_{faxbotSetting, site("faxbot")};
};

TEST_F(GameDataEndToEnd, TheFirstStartAnswers503UntilTheDataIsThereAndScriptsReadIt) {
    setMirror("hold");
    std::exception_ptr failed;
    // The mirror is held, so the start runs on its own thread while the test asks for pages. An
    // exception leaving the thread would end the whole test program, so it is carried over and
    // rethrown after the join.
    std::thread starting([&] {
        try {
            proxy.start();
        } catch (const std::exception&) {
            failed = std::current_exception();
        }
    });
    // Kept in a variable instead of asserted here: an early return would destroy a thread not yet
    // joined, which terminates the program.
    const bool loading = eventually([&] {
        try {
            return proxy.exchange("GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 503");
        } catch (const std::system_error&) {
            return false;  // not listening yet
        }
    });
    // A HEAD gets the head alone.
    const std::string headAnswer = loading ? proxy.exchange("HEAD /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") : "";
    // Must precede the join, since the start may be waiting for the held downloads.
    setMirror("ok");
    starting.join();
    if (failed) std::rethrow_exception(failed);
    EXPECT_TRUE(loading);
    EXPECT_EQ(headAnswer,
              "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n");
    EXPECT_THAT(proxy.output(), HasSubstr("Downloading data files...\nData files updated.\n"));
    EXPECT_TRUE(dataFile("last_update").starts_with("(\"quelvane/2.21b-testing\",")) << dataFile("last_update");
    // The two markers agree after a complete update.
    EXPECT_EQ(dataFile("last_update"), dataFile("last_attempt"));

    const ProxyAnswer answer = proxy.request("/main.php", "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    // The printed data comes first and the page itself follows, so the other scripts passed it
    // through.
    EXPECT_TRUE(answer.body.starts_with(gameData("v2.22") + "<html>")) << answer.body.substr(0, 600);
}

// The mirror answers 404 throughout. The data still arrives from the fallback sources, but the
// latest version shows as "?".
TEST_F(GameDataEndToEnd, AFailingMirrorFallsBackAndASecondStartDownloadsNothing) {
    setMirror("404");
    proxy.start();
    const std::string output = proxy.output();
    EXPECT_THAT(output, HasSubstr("load_data_file exception: the download of " + site("mirror") +
                                  "/quelvane/files/data-mirror/itemdescs.txt was answered 404\n"));
    EXPECT_THAT(output, HasSubstr("\nData files updated.\n"));
    EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(gameData("?")));

    // Taken after the first page, so that its own downloads are already in the count and only the
    // second run adds to it.
    const int downloads = served();
    const std::string marker = dataFile("last_attempt");
    proxy.kill();
    proxy.start();
    // The lowercase words match the line "Downloading data files...", which would show that an
    // update had begun.
    EXPECT_THAT(proxy.output(), Not(HasSubstr("data files")));
    EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(gameData("?")));
    EXPECT_EQ(served(), downloads + 1);  // the page's latest-version check, nothing else
    // An unchanged marker shows that the second start did not even try an update.
    EXPECT_EQ(dataFile("last_attempt"), marker);
}

}  // namespace
}  // namespace quelvane
