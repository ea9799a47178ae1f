// The turn summary of a detailed log: for each turn the page that used it, named after the zone
// the game reported when the page matches one, in runs of turns spent the same way.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "LogParser.h"
#include "LogParser/PageLoadEntries.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// A zone the game reported as the character's last adventure, and the page that leads there.
struct KnownAdventure {
    Uri uri;
    std::string zone;

    bool operator==(const KnownAdventure&) const = default;
};

// The page of a turn.
struct Pick {
    std::int64_t turnCount;
    Uri requested;
    std::optional<FormParams> parameters;
};

struct Description {
    bool known;
    std::string text;  // the zone's name, or the unknown page's URI and parameters

    bool operator==(const Description&) const = default;
};

// Pages that show things, change equipment or go on with an adventure begun by another page:
// never the page that a turn went to.
bool isSkippedPath(const std::string& path) {
    static constexpr std::array<std::string_view, 8> skipped = {"/store.php",     "/inv_equip.php", "/skills.php",
                                                                "/actionbar.php", "/choice.php",    "/fight.php",
                                                                "/api.php",       "/charpane.php"};
    return std::find(skipped.begin(), skipped.end(), path) != skipped.end();
}

// The Hidden City is named even when no status reported it; then every zone reported, once each.
std::vector<KnownAdventure> knownAdventures(const std::vector<PageLoadEntry>& entries) {
    std::vector<KnownAdventure> known = {{mkuri("/hiddencity.php"), "The Hidden City"}};
    const Uri root = mkuri("/");
    for (const PageLoadEntry& entry : entries) {
        const std::optional<Uri> link = Uri::parseReference(entry.zoneLink);
        if (!link) throw std::runtime_error("detailed log: the zone link " + printValue(entry.zoneLink) + " is no URI");
        KnownAdventure adventure{link->relativeTo(root), entry.zoneName};
        if (std::find(known.begin(), known.end(), adventure) == known.end()) known.push_back(std::move(adventure));
    }
    return known;
}

// The number of an "/adventure.php" zone: "snarfblat", else "adv", of the query and then the
// extra parameters, the first of the name counting; the whole number its value begins with.
std::optional<std::int64_t> zoneNumber(const Uri& uri, const std::optional<FormParams>& extra) {
    FormParams params = getRequestParams(uri).value_or(FormParams{});
    if (extra) params.insert(params.end(), extra->begin(), extra->end());
    std::optional<std::string> value = firstValue(params, "snarfblat");
    if (!value) value = firstValue(params, "adv");
    if (!value) return std::nullopt;
    const auto number = readPrefix<std::int64_t>(*value);
    if (!number) return std::nullopt;
    return number->first;
}

bool leadsTo(const KnownAdventure& adventure, const Pick& pick) {
    const std::string& path = pick.requested.path;
    if (adventure.uri.path != path || path == "/main.php") return false;
    if (path != "/adventure.php") return true;
    const std::optional<std::int64_t> zone = zoneNumber(pick.requested, pick.parameters);
    return zone && zone == zoneNumber(adventure.uri, std::nullopt);
}

Description describe(const Pick& pick, const std::vector<KnownAdventure>& known) {
    for (const KnownAdventure& adventure : known)
        if (leadsTo(adventure, pick)) return {true, adventure.zone};
    return {false, pick.requested.toString() + " ???    " + printValue(pick.parameters)};
}

// Per run of entries with one turn count, the latest entry not on a skipped path. The last run is
// the turn still in progress.
std::vector<Pick> picksOfTurns(const std::vector<PageLoadEntry>& entries) {
    std::vector<Pick> picks;
    for (size_t start = 0, end = 0; start < entries.size(); start = end) {
        while (end < entries.size() && entries[end].turnCount == entries[start].turnCount) ++end;
        if (end == entries.size()) break;
        for (size_t i = end; i-- > start;) {
            if (isSkippedPath(entries[i].requested.path)) continue;
            picks.push_back({entries[i].turnCount, entries[i].requested, entries[i].parameters});
            break;
        }
    }
    return picks;
}

// Turns are shown counted from 1; the turn count of the status before a page is the turns
// already spent.
std::string shownTurn(std::int64_t turnCount) {
    return turnCount >= 0 ? std::to_string(static_cast<std::uint64_t>(turnCount) + 1) : std::to_string(turnCount + 1);
}

std::string summaryLine(const Pick& first, const Pick& last, bool several, const Description& description) {
    const std::string range =
        several ? shownTurn(first.turnCount) + "-" + shownTurn(last.turnCount) : shownTurn(first.turnCount);
    return "[" + range + "] " + description.text + (description.known ? "" : " -- ???");
}

}  // namespace

std::vector<std::string> summarizeLog(std::string_view logText) {
    const std::vector<PageLoadEntry> entries = readPageLoadEntries(logText);
    printLine("parsed length OK: " + std::to_string(entries.size()));
    const std::vector<KnownAdventure> known = knownAdventures(entries);
    printLine("lastadvstuff:");
    for (const KnownAdventure& adventure : known)
        printLine("  (" + adventure.uri.toString() + "," + printValue(adventure.zone) + ")");

    const std::vector<Pick> picks = picksOfTurns(entries);
    std::vector<Description> descriptions;
    for (const Pick& pick : picks) descriptions.push_back(describe(pick, known));
    std::vector<std::string> lines;
    for (size_t start = 0, end = 0; start < picks.size(); start = end) {
        while (end < picks.size() && descriptions[end] == descriptions[start]) ++end;
        lines.push_back(summaryLine(picks[start], picks[end - 1], end - start > 1, descriptions[start]));
    }
    return lines;
}

}  // namespace quelvane
