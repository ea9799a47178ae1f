// A character that the scripted game shows on its character pane, character sheet and api.php
// status, a data directory of its own, and a request context whose state database actions run
// at once on the real database file, their failures kept as the database thread would report them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "State.h"
#include "support/EnvVar.h"
#include "support/ScriptedRef.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {

struct CharacterNumbers {
    int64_t turnsplayed = 12345;
    int64_t turnsthisrun = 345;
    int64_t rollover = 1700000000;
    int64_t ascensions = 12;  // finished ones, as the game counts them
    int64_t dayThisRun = 5;
};

class ScriptedCharacter {
public:
    ScriptedCharacter() : dataDir_("QUELVANE_DIRECTORY", dir_.path()) { show(CharacterNumbers{}); }

    // What the game's pages show from now on.
    void show(const CharacterNumbers& n) {
        const std::string pane = "<html><head><script>\nvar turnsplayed = " + std::to_string(n.turnsplayed) +
                                 ";\nvar turnsthisrun = " + std::to_string(n.turnsthisrun) +
                                 ";\nvar rollover = " + std::to_string(n.rollover) + ";\nvar pwdhash = \"" + pwd +
                                 "\";\n</script></head><body>" +
                                 "<a class=nounder target=mainpane href=\"charsheet.php\"><b>" + name +
                                 "</b></a></body></html>";
        const std::string sheet =
            "<table><tr><td align=right><a href=\"ascensionhistory.php?who=1\">Ascensions:</a></td><td><b>" +
            std::to_string(n.ascensions) +
            "</b></td></tr>\n<tr><td align=right>Days Played (total):</td><td><b>1,002</b></td></tr>\n"
            "<tr><td align=right>Days Played (this run):</td><td><b>" +
            std::to_string(n.dayThisRun) + "</b></td></tr>\n</table>";
        game->answers["/charpane.php"] = {pane, "http://game.test/charpane.php"};
        game->answers["/charsheet.php"] = {sheet, "http://game.test/charsheet.php"};
        game->status = "{\"status\":{\"name\":\"" + name + "\",\"ascensions\":\"" + std::to_string(n.ascensions) +
                       "\",\"rollover\":\"" + std::to_string(n.rollover) + "\"},\"inventory\":{}}";
    }

    // A request of the session `cookie` with a fresh, empty state cell.
    RefType ref(const std::optional<std::string>& cookie = "PHPSESSID=abc123") const {
        RefType r = scriptedRef(game);
        r.connection.cookieHeader = cookie;
        r.connection.characterName = name;
        r.sessionData.withStateDb = [failures = dbFailures](const RefType& request, DbAction action) {
            if (!request.connection.characterName) throw std::runtime_error("no character name");
            Database db(getFilePath("state", "character-" + *request.connection.characterName + ".state.sqlite3"));
            try {
                action(db);
            } catch (const std::exception& e) {
                failures->push_back(e.what());
            }
        };
        return r;
    }

    size_t reads(const std::string& call) const {
        return static_cast<size_t>(std::count(game->calls.begin(), game->calls.end(), call));
    }
    size_t sheetReads() const { return reads("pageFetch GET /charsheet.php"); }

    // The data directory's "state", made when missing.
    std::string stateDir() const { return getDirectory("state"); }
    Database database() const { return Database(getFilePath("state", "character-" + name + ".state.sqlite3")); }

    const std::string name = "Testchar";
    const std::string pwd = "0a1b2c";
    std::shared_ptr<ScriptedGame> game = std::make_shared<ScriptedGame>();
    std::shared_ptr<std::vector<std::string>> dbFailures = std::make_shared<std::vector<std::string>>();

private:
    TempDir dir_;
    ScopedEnv dataDir_;
};

}  // namespace quelvane
