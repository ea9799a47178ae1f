// The game data converters: each source downloaded in turn, converted to a plain list and
// written whole to its file in cache/data/ in printed-value notation.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "Platform.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// An item every good item list has.
constexpr const char* knownItem = "Orcish Frat House blueprints";

// A monster record's keys and the elements they come from, in record order.
constexpr std::pair<const char*, const char*> monsterFields[] = {
    {"name", "actual_name"}, {"command", "command"}, {"category", "category"}, {"description", "name"}};

// `pattern` is a regular expression, not plain text, which is why the callers below write the
// closing bracket of "}\\);" with a backslash.
bool contains(const std::string& line, const std::string& pattern) { return !matchAll(pattern, line).empty(); }

// A whole number matched by a digits pattern; too many digits for 64 bits is an internal error.
std::int64_t matchedNumber(const std::string& digits, const std::string& what) {
    const std::optional<std::int64_t> number = maybeRead<std::int64_t>(digits);
    if (!number) throw std::runtime_error(what + ": " + printValue(digits) + " is no whole number of 64 bits");
    return *number;
}

// The lines from the first that contains `start` up to the first from there on that contains
// `end` (the start line is tested too); empty without a start line, to the end without an end.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& start,
                                 const std::string& end) {
    // The line that matches `end` is left out of the result. When no line matches `start`, both
    // iterators stand at the end of the list, so the range is empty rather than invalid.
    auto first =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return contains(line, start); });
    auto last = std::find_if(first, lines.end(), [&](const std::string& line) { return contains(line, end); });
    return {first, last};
}

// No separator goes between the lines, so an entry that the source breaks over two lines can still
// be matched by one pattern.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

// The group of the one match of `pattern`; another number of matches is an internal error.
std::string onlyMatch(const std::string& pattern, const std::string& text, const std::string& what) {
    // matchAll gives the groups of each match, with the first group at index 0, so `pattern` must
    // hold at least one group.
    const std::vector<std::vector<std::string>> matches = matchAll(pattern, text);
    if (matches.size() != 1)
        throw std::runtime_error(what + ": " + std::to_string(matches.size()) + " matches of " + pattern + " in " +
                                 printValue(text));
    return matches[0][0];
}

// The number of the first entry for the name.
std::map<std::string, std::int64_t> firstEntries(const std::vector<OrganEntry>& entries) {
    std::map<std::string, std::int64_t> numbers;
    // emplace leaves a key that is already there alone: of ("pie", 3) and ("pie", 5) the 3 stays.
    // Assigning through operator[] would let the last entry win.
    for (const auto& [name, number] : entries) numbers.emplace(name, number);
    return numbers;
}

// A name without an entry adds no field at all, so the record shows "no entry in the source"
// differently from a number 0. The name must already be in the lower case that organEntryOfRow
// gives its keys.
void addNumber(DataRecord& record, const std::string& key, const std::map<std::string, std::int64_t>& numbers,
               const std::string& name) {
    if (const auto found = numbers.find(name); found != numbers.end())
        record.emplace_back(key, std::to_string(found->second));
}

// A source that gave no entries at all was no source of them (an error page, a changed
// format): the old file is better than an empty one.
template <class T>
void writeDataFile(const std::string& name, const std::vector<T>& entries) {
    const std::string path = dataFilePath(name);
    if (entries.empty()) {
        printLine("Error parsing " + path + ": its source gave no entries, so the file is left as it was.");
        return;
    }
    writeExactFileViaTemp(path, dataDirectory, printValue(entries));
}

// Ingredients are numbered from 1 in row order: "gin", "lime" become the pairs (1, "gin") and (2,
// "lime"). A record holds only strings, so the list goes in as its printed text, and writing the
// file prints that text once more as a string.
DataRecord cocktailRecord(const std::vector<std::string>& ingredients) {
    std::vector<std::pair<std::int64_t, std::string>> numbered;
    for (std::size_t i = 0; i < ingredients.size(); ++i)
        numbered.emplace_back(static_cast<std::int64_t>(i + 1), ingredients[i]);
    return {{"type", "cocktailcrafting"}, {"ingredients", printValue(numbered)}};
}

// load_data_file takes the fallback first but tries its second argument first, so the mirror is
// asked before the source passed in here.
std::string sourceText(const DownloadSource& fallback, const std::string& mirrorName) {
    return load_data_file(fallback, mirrorFile(mirrorName));
}

std::string userScript(const std::string& number) {
    return sourceText({userScriptSetting, "/scripts/source/" + number + ".user.js"}, number + ".user.js");
}

}  // namespace

// A row that is too short or whose first column is no whole number gives nothing instead of an
// error, so one odd row does not stop the update.
std::optional<ItemName> itemNameOfRow(const DataRow& fields) {
    if (fields.size() < 4) return std::nullopt;
    const std::optional<std::int64_t> id = maybeRead<std::int64_t>(fields[0]);
    if (!id) return std::nullopt;
    return ItemName(*id, fields[3]);
}

std::optional<OrganEntry> organEntryOfRow(const DataRow& fields) {
    if (fields.size() < 2) return std::nullopt;
    const std::optional<std::int64_t> number = maybeRead<std::int64_t>(fields[1]);
    if (!number) return std::nullopt;
    return OrganEntry(asciiLower(fields[0]), *number);
}

// The row holds the result's name, the kind of recipe, then the ingredients. Kinds not named here
// give nothing, so they never reach the recipes file.
std::optional<Recipe> recipeOfRow(const DataRow& fields) {
    if (fields.size() < 2) return std::nullopt;
    const std::string& kind = fields[1];
    // The size check above keeps begin() + 2 within the row; a row of exactly two fields gives an
    // empty ingredient list.
    const std::vector<std::string> ingredients(fields.begin() + 2, fields.end());
    if (kind == "ACOCK" || kind == "MIX" || kind == "SCOCK") return Recipe(fields[0], cocktailRecord(ingredients));
    // A still recipe stores its ingredient as a single printed string, not as a numbered list, so
    // a row with no ingredient or with several is dropped.
    if ((kind == "BSTILL" || kind == "MSTILL") && ingredients.size() == 1)
        return Recipe(fields[0], {{"type", "still"}, {"ingredient", printValue(ingredients[0])}});
    return std::nullopt;
}

// Joins the two organ lists to the items by name. Output follows the order of `items`, and an
// organ entry whose name matches no item is ignored.
std::vector<DataRecord> itemRecords(const std::vector<ItemName>& items, const std::vector<OrganEntry>& fullness,
                                    const std::vector<OrganEntry>& spleen) {
    const std::map<std::string, std::int64_t> fullnessOf = firstEntries(fullness);
    const std::map<std::string, std::int64_t> spleenOf = firstEntries(spleen);
    std::vector<DataRecord> records;
    records.reserve(items.size());
    for (const auto& [id, name] : items) {
        // The name has to stay the first field, because checkItemRecords looks only at the front
        // of each record.
        DataRecord& record = records.emplace_back(DataRecord{{"name", name}, {"id", std::to_string(id)}});
        // Lower case serves the lookup alone; the record keeps the item's name as the source
        // spells it.
        const std::string key = asciiLower(name);
        addNumber(record, "fullness", fullnessOf, key);
        addNumber(record, "spleen", spleenOf, key);
    }
    return records;
}

// Tests the parsed list by looking for one known name, compared exactly and with its case. On
// failure the whole list is printed, so the log shows what was parsed, and the caller skips
// writing the file.
bool checkItemRecords(const std::vector<DataRecord>& records) {
    const bool found = std::any_of(records.begin(), records.end(), [](const DataRecord& record) {
        return !record.empty() && record.front() == std::pair<std::string, std::string>("name", knownItem);
    });
    if (found) return true;
    const std::string rule = "  ---   ";
    const std::string error = "Error parsing item names!";
    for (const std::string& line : {rule, error, rule, "  " + std::to_string(records.size()) + " items, data:",
                                    "      " + printValue(records), rule, error, rule})
        printLine(line);
    return false;
}

std::vector<std::string> semirareEncounters(const std::string& sourceFile) {
    std::vector<std::string> encounters;
    for (const std::string& line : textLines(sourceFile)) {
        // The line `{"All The Rave", SEMIRARE},` gives the group All The Rave, without its quotes.
        // Lines that do not match are passed over, and the encounters keep their order in the
        // source.
        const std::vector<std::vector<std::string>> matches = matchAll("{ *\"(.*)\", *SEMIRARE *}", line);
        if (matches.size() > 1)
            throw std::runtime_error("semi-rares: more than one entry on the line " + printValue(line));
        if (matches.size() == 1) encounters.push_back(matches[0][0]);
    }
    return encounters;
}

// An empty list fails here as well, so the caller does not get as far as the empty-list check in
// writeDataFile.
bool checkSemirares(const std::vector<std::string>& encounters) {
    const bool found = std::find(encounters.begin(), encounters.end(), "All The Rave") != encounters.end();
    if (!found) printLine("Error parsing semirares!");
    return found;
}

// Takes one choice from each matching line of the script's table. A line such as
// `12:["Title","left","right"],` becomes choice number 12 with the printed list of "left" and
// "right".
std::vector<DataRecord> choiceSpoilers(const std::string& userScript) {
    std::vector<DataRecord> records;
    for (const std::string& line : section(textLines(userScript), "var advOptions", "};")) {
        const std::vector<std::vector<std::string>> matches = matchAll("([0-9]+):(\\[.*\\]),", line);
        if (matches.empty()) continue;
        if (matches.size() > 1)
            throw std::runtime_error("choice spoilers: more than one choice on the line " + printValue(line));
        // The bracketed text is read as a printed list of strings. A list in another form does not
        // read, and its choice is skipped without a message.
        const std::optional<std::vector<std::string>> spoilers = maybeRead<std::vector<std::string>>(matches[0][1]);
        if (!spoilers || spoilers->empty()) continue;
        // The first string is not among the spoilers kept. The test for an empty list above must
        // come first, since begin() + 1 is not valid on an empty vector; a list of one string
        // gives a record with an empty spoiler list.
        const std::vector<std::string> shown(spoilers->begin() + 1, spoilers->end());
        records.push_back({{"choice number", matches[0][0]}, {"spoilers", printValue(shown)}});
    }
    return records;
}

// Three tables of the script are combined: the worthless items, the group number of each item, and
// the group names, whose position on their line is the number that the second table refers to.
std::vector<PulverizeGroup> pulverizeGroups(const std::string& userScript) {
    const std::vector<std::string> lines = textLines(userScript);
    std::vector<std::int64_t> worthless;
    for (const auto& match : matchAll("([0-9]+):1", joined(section(lines, "var worthless", "}\\);"))))
        worthless.push_back(matchedNumber(match[0], "pulverize groups, worthless items"));

    std::vector<std::pair<std::int64_t, std::int64_t>> entries;  // (item, group number)
    // The outer pattern finds whole entries in the joined text and the inner one splits each. From
    // `55:[3,1,2]` come item 55 and group 3; the numbers after the first are not used. An entry
    // like `55:[,3]` has no number after the bracket and throws.
    for (const auto& match : matchAll("([0-9]+:\\[[0-9,]+\\])", joined(section(lines, "var groupList", "}\\);")))) {
        const auto groups = matchAll("([0-9]+):\\[([0-9]+)", match[0]);
        if (groups.size() != 1)
            throw std::runtime_error("pulverize groups: the entry " + printValue(match[0]) + " names no one group");
        entries.emplace_back(matchedNumber(groups[0][0], "pulverize groups, item"),
                             matchedNumber(groups[0][1], "pulverize groups, group"));
    }

    std::vector<std::string> nameLines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(nameLines),
                 [](const std::string& line) { return contains(line, "var groupNames"); });
    // Names are taken from this one line, so with none or several of them the numbering would be
    // unclear; the throw ends the conversion before anything is written for it.
    if (nameLines.size() != 1)
        throw std::runtime_error("pulverize groups: " + std::to_string(nameLines.size()) +
                                 " lines hold \"var groupNames\", not one");

    std::vector<PulverizeGroup> groups;
    for (const auto& name : matchAll("\"([^\"]+)\"", nameLines[0])) {
        // Taken before the group is added, so the first name gets 1 and the second 2. An item
        // whose group number is higher than the count of names lands in no group, and a name
        // without items still gives a group with an empty list.
        const auto number = static_cast<std::int64_t>(groups.size() + 1);
        PulverizeGroup& group = groups.emplace_back(name[0], std::vector<std::int64_t>{});
        for (const auto& [item, groupNumber] : entries) {
            if (groupNumber == number) group.second.push_back(item);
        }
        // The worthless items are attached by the group's name, not its number, and follow the
        // items that the group has from the table.
        if (group.first == "Worthless") group.second.insert(group.second.end(), worthless.begin(), worthless.end());
    }
    return groups;
}

// Gives each monster's element as one string. Tags are recognised only when they are the entire
// line; an indented tag counts as ordinary text. `accumulated` is what has been gathered before
// the first line, and faxbotMonsters starts with nothing.
std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines, std::vector<std::string> accumulated) {
    std::vector<std::string> monsters;
    for (const std::string& line : lines) {
        if (line == "</monsterdata>") {
            accumulated.push_back(line);
            monsters.push_back(joined(accumulated));
            accumulated.clear();
        } else if (line == "<monsterdata>") {
            // Starting afresh drops whatever stood between the previous monster and this one, such
            // as the head of the document. Lines after the last closing tag are likewise never
            // returned.
            accumulated.assign(1, line);
        } else {
            accumulated.push_back(line);
        }
    }
    return monsters;
}

std::vector<DataRecord> faxbotMonsters(const std::string& monsterList) {
    std::vector<DataRecord> records;
    for (const std::string& monster : splitMonsterData(textLines(monsterList), {})) {
        DataRecord& record = records.emplace_back();
        // The angle brackets are part of the pattern, so "<name>" does not match inside
        // "<actual_name>". Each element must occur exactly once per monster, though its text may
        // be empty; otherwise onlyMatch throws and no monster list is written.
        for (const auto& [key, element] : monsterFields)
            record.emplace_back(key, onlyMatch(std::string("<") + element + ">([^<]*)</" + element + ">", monster,
                                               std::string("fax bot monster list, ") + element));
    }
    return records;
}

// Runs the conversions one after another. A failed known-entry check skips just its own file, but
// an exception leaves the function: files written up to then stay, later ones are not attempted,
// and checkDataFileUpdate reports the failure.
void downloadDataFiles(const std::vector<ItemName>& items) {
    const std::vector<OrganEntry> fullness = downloadDataFile("fullness.txt", organEntryOfRow);
    const std::vector<OrganEntry> spleen = downloadDataFile("spleenhit.txt", organEntryOfRow);
    const std::vector<DataRecord> records = itemRecords(items, fullness, spleen);
    if (checkItemRecords(records)) writeDataFile("items", records);

    writeDataFile("recipes", downloadDataFile("concoctions.txt", recipeOfRow));

    // With an empty path, the setting itself is the full URL of the file; see sourceUri.
    const std::vector<std::string> semirares = semirareEncounters(sourceText({sourceFileSetting, ""}, "KoLmafia.java"));
    if (checkSemirares(semirares)) writeDataFile("semirares", semirares);

    writeDataFile("choice-spoilers", choiceSpoilers(userScript("68727")));
    writeDataFile("pulverize-groups", pulverizeGroups(userScript("67792")));
    writeDataFile("faxbot-monsterlist",
                  faxbotMonsters(sourceText({faxbotSetting, "/faxbot/faxbot.xml"}, "faxbot.xml")));
}

}  // namespace quelvane
