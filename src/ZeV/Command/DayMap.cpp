// The day map: which ascension and day of the run a character's rollover falls on, kept in a
// state file and in the day-map table.
#include <stdexcept>
#include <vector>

#include "State.h"
#include "ZeV/Api.h"
#include "ZeV/Command.h"
#include "ZeV/Info.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

const char* const createDayMapTable =
    "CREATE TABLE IF NOT EXISTS daymap(ascensionnumber INTEGER NOT NULL, rollover INTEGER NOT NULL, "
    "ascensionday INTEGER NOT NULL, PRIMARY KEY(ascensionnumber, rollover));";

}  // namespace

std::pair<std::string, std::string> dayMapFromFile(const RefType& ref) {
    // Turns before this run stay the same on every day of one ascension and change with the next.
    const CharpaneInfo pane = getCharpaneInfo(ref);
    // With 5000 turns played, 300 of them in this run, the middle part is 4700.
    const std::string name = "daymap-" + pane.charName() + "-" +
                             std::to_string(pane.turnsplayed() - pane.turnsthisrun()) + "-" +
                             std::to_string(pane.rollover()) + ".state";
    StringMap entry = readStateFile(name);
    // A missing file reads as the empty map, so a first use and a file without a day both take
    // this branch, and the entry is replaced whole.
    if (!entry.contains("day")) {
        const CharsheetInfo sheet = getCharsheetInfo(ref);
        const std::string ascension = std::to_string(sheet.ascensionNumber());
        const std::string day = std::to_string(sheet.dayThisRun());
        printLine("retrieved asc=" + ascension + " day=" + day);
        entry = {{"ascension number", ascension}, {"day", day}};
        writeStateFile(name, entry);
    }
    auto ascension = entry.find("ascension number");
    if (ascension == entry.end()) throw std::runtime_error("day map: " + name + " has a day but no ascension number");
    return {ascension->second, entry.at("day")};
}

std::pair<std::string, std::string> dayMapFromTable(Database& db, const RefType& ref) {
    const ApiStatusFields status = getApiStatusFields(ref);
    // Must come before the SELECT, which would fail on a database that has no such table yet.
    dbExec(db, createDayMapTable);
    const std::string ascension = std::to_string(status.ascensionNumber());
    const std::string rollover = std::to_string(status.rollover());
    std::vector<DbRow> rows = dbQuery(db, "SELECT ascensionday FROM daymap WHERE ascensionnumber = ? AND rollover = ?;",
                                      {ascension, rollover});
    // The primary key allows one row at most, and the column is NOT NULL, so the first value is
    // there.
    if (!rows.empty()) return {ascension, rows.front().at(0).value()};
    // Only the day comes from the sheet here; the ascension number is the status's, the same one
    // the row is keyed by.
    const std::string day = std::to_string(getCharsheetInfo(ref).dayThisRun());
    printLine("DB:retrieved day=" + day);
    dbExec(db, "INSERT INTO daymap(ascensionnumber, rollover, ascensionday) VALUES(?, ?, ?);",
           {ascension, rollover, day});
    return {ascension, day};
}

}  // namespace quelvane
