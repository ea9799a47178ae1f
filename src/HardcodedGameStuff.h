// What the system knows about the game's own pages and data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// --- Message boxes in game pages -----------------------------------------------------------

// Puts a box with the message, in the colour given (a CSS colour name or value), into a game
// page: in front of its last "<div style='overflow: auto'><center><table" that some
// "</body></html>" follows, or, when the page has no such place, in a pre element in front of
// the whole page. The message, cut as cutForOutput cuts it, is HTML-escaped and keeps its line
// breaks.
std::string addColoredPageMessage(const std::string& colour, const std::string& message, const std::string& page);
// A red box.
std::string addErrorMessage(const std::string& message, const std::string& page);

// --- The game data update ------------------------------------------------------------------

// The data files and the update's markers lie in "cache/data/", relative to the working
// directory; it comes with the installation and is never made.
inline constexpr const char* dataDirectory = "cache/data";
// "cache/data/" + name.
std::string dataFilePath(const std::string& name);

// The game data update: run once at start-up and again, in the background, for every page
// request. It reads the clock once and runs checkDataFileUpdate with that time.
void updateDataFiles();

// Rebuilds the data files in "cache/data/" when "last_update" is missing, failed, a day old or
// from another version, but tries at most once in two hours ("last_attempt"). An update that
// finds another one running returns at once. A failed download is printed and marks
// "last_update" as "failed"; only a marker file that cannot be read or written raises.
void checkDataFileUpdate(TimePoint now);

// --- Downloads -----------------------------------------------------------------------------

// Where a download comes from: the environment variable that holds the site's URL prefix, and
// the path appended to it (empty when the variable holds the file's whole URL).
struct DownloadSource {
    const char* setting;
    std::string path;
};

// The maker's download site, the other program's source repository and its source file, the
// user-script site and the fax bot's site.
inline constexpr const char* mirrorSetting = "QUELVANE_DATA_MIRROR";
inline constexpr const char* repositorySetting = "QUELVANE_DATA_REPO";
inline constexpr const char* sourceFileSetting = "QUELVANE_DATA_SOURCE_FILE";
inline constexpr const char* userScriptSetting = "QUELVANE_USERSCRIPT_SITE";
inline constexpr const char* faxbotSetting = "QUELVANE_FAXBOT_SITE";

// A file of the maker's data mirror.
DownloadSource mirrorFile(const std::string& name);

// The text at the primary source. When that fetch fails (its setting unset or no absolute URL,
// a connection failure, an answer other than 2xx), "load_data_file exception: " and the failure
// are printed and the fallback's text is taken; a failure there is raised. The text is only
// ever parsed.
std::string load_data_file(const DownloadSource& fallback, const DownloadSource& primary);

// The lines of a text split at line feeds; a final line feed adds no empty line.
std::vector<std::string> textLines(const std::string& text);

// The rows of one of the other program's tab-separated data files: the first line and every
// empty or "#" line dropped, each other line split at every tab (empty fields kept, a carriage
// return left in the last field).
using DataRow = std::vector<std::string>;
std::vector<DataRow> dataFileRows(const std::string& text);
// The rows of the data file of that name, from the maker's mirror or else the repository.
std::vector<DataRow> downloadDataRows(const std::string& name);

// The present results of `row` over the rows of the data file of that name.
template <class RowFunction>
auto downloadDataFile(const std::string& name, RowFunction row) {
    std::vector<typename std::invoke_result_t<RowFunction&, const DataRow&>::value_type> results;
    for (const DataRow& fields : downloadDataRows(name)) {
        if (auto result = row(fields)) results.push_back(std::move(*result));
    }
    return results;
}

// --- Versions ------------------------------------------------------------------------------

// "v" + versionString().
std::string currentVersion();
// The maker's newest-version text, whatever the answer's status.
std::string fetchLatestVersion();
// The text without its white space (codes 9 to 13, 32, 160) when that is at most 100
// characters: "v", then letters, digits, points and hyphens; else "?".
std::string isVersionString(const std::string& text);
// fetchLatestVersion, then isVersionString.
std::string latestVersion();

// --- Converters ----------------------------------------------------------------------------

// One record of a data file: (key, value) texts.
using DataRecord = std::vector<std::pair<std::string, std::string>>;
// (item id, name) from "itemdescs.txt".
using ItemName = std::pair<std::int64_t, std::string>;
// (lower-cased item name, number) from "fullness.txt" or "spleenhit.txt".
using OrganEntry = std::pair<std::string, std::int64_t>;
// (result name, record) from "concoctions.txt".
using Recipe = std::pair<std::string, DataRecord>;
// (group label, item ids) from the pulverize user script.
using PulverizeGroup = std::pair<std::string, std::vector<std::int64_t>>;

// Row functions: nothing for a row they skip.
std::optional<ItemName> itemNameOfRow(const DataRow& fields);
std::optional<OrganEntry> organEntryOfRow(const DataRow& fields);
std::optional<Recipe> recipeOfRow(const DataRow& fields);

// Each item's record: name, id, then fullness and spleen when the lists know the name in any
// letter case (the first entry counts).
std::vector<DataRecord> itemRecords(const std::vector<ItemName>& items, const std::vector<OrganEntry>& fullness,
                                    const std::vector<OrganEntry>& spleen);
// Whether the records hold "Orcish Frat House blueprints"; when not, the error block with every
// record is printed.
bool checkItemRecords(const std::vector<DataRecord>& records);

// The semi-rare encounters of the other program's source file; whether they hold
// "All The Rave" (when not, "Error parsing semirares!" is printed).
std::vector<std::string> semirareEncounters(const std::string& sourceFile);
bool checkSemirares(const std::vector<std::string>& encounters);

// The choice spoilers, the pulverize groups and the fax bot's monsters. Malformed sources
// raise internal errors naming what did not match.
std::vector<DataRecord> choiceSpoilers(const std::string& userScript);
std::vector<PulverizeGroup> pulverizeGroups(const std::string& userScript);
std::vector<DataRecord> faxbotMonsters(const std::string& monsterList);
// The monster texts of the fax bot's list: the lines from each "<monsterdata>" line to its
// "</monsterdata>" line, joined.
std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines, std::vector<std::string> accumulated);

// Downloads every source after "itemdescs.txt" in turn, converts it and replaces its file in
// "cache/data/" whole. A file whose check fails, or whose source gives no entries, is reported
// and left as it was; any other failure ends the sequence.
void downloadDataFiles(const std::vector<ItemName>& items);

}  // namespace quelvane
