// The lines of a detailed log read back as records, and the page-load entries they hold.
#include <stdexcept>
#include <string_view>

#include "Json.h"
#include "LogParser.h"
#include "LogParser/PageLoadEntries.h"
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

// The game's whole answer to a page asked for in the middle of a fight: no turn went to it.
constexpr std::string_view inAFight = "no|in a fight";

// The printed zoned time of the log: "2011-06-01 09:05:07.25 CEST", or "+0200" for a zone
// without an abbreviation. Kept as a string, which the regular expressions take, so that reading
// a record makes no copy of it; never destroyed, as log pages are read on worker threads.
const std::string& zonedTimePattern() {
    static const NoDestructor<std::string> pattern(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? ([A-Za-z]+|[-+][0-9]{4})$");
    return *pattern;
}

// Being noreturn, it lets callers use a value right after their check without a return of their
// own. Line numbers count from 1.
[[noreturn]] void badLine(size_t lineNumber, const std::string& why) {
    throw std::runtime_error("detailed log line " + std::to_string(lineNumber) + ": " + why);
}

// A missing field and one that does not read as T both give nullopt, so callers cannot tell them
// apart.
template <class T>
std::optional<T> printedField(const LogRecord& record, std::string_view key) {
    std::optional<std::string> value = firstValue(record, key);
    return value ? maybeRead<T>(*value) : std::nullopt;
}

// URIs stand in the record as their text, not printed.
std::optional<Uri> uriField(const LogRecord& record, std::string_view key) {
    std::optional<std::string> value = firstValue(record, key);
    return value ? Uri::parseReference(*value) : std::nullopt;
}

std::optional<std::string> timeField(const LogRecord& record) {
    std::optional<std::string> value = firstValue(record, "time");
    if (!value || matchAll(zonedTimePattern(), *value).size() != 1) return std::nullopt;
    return value;
}

// The status text's object "status".
JsonValue statusObject(const std::string& statusText, size_t lineNumber) {
    const JsonParse parsed = parseJson(statusText);
    if (!parsed.value) badLine(lineNumber, "the status is not JSON: " + parsed.error);
    const JsonValue* status = parsed.value->find("status");
    if (!status || !status->as<JsonObject>()) badLine(lineNumber, "the status has no object \"status\"");
    // Returned as a copy, because the pointer leads into the parse result, which ends with this
    // function.
    return *status;
}

// A JSON number, or a text that reads as one whole number.
std::int64_t turnCountOf(const JsonValue& status, size_t lineNumber) {
    std::optional<std::int64_t> count;
    // Both 1234 and "1234" give 1234. A missing member leaves the count empty and so ends in the
    // same error as an unreadable one.
    if (const JsonValue* turns = status.find("turnsthisrun")) {
        const std::string* text = turns->as<std::string>();
        count = text ? maybeRead<std::int64_t>(*text) : turns->wholeNumber();
    }
    if (!count) badLine(lineNumber, "the status's \"turnsthisrun\" is no whole number");
    return *count;
}

// The pointer leads into `status`, which must outlive it. Null stands for a missing "lastadv", a
// missing member or a member that is no text.
const std::string* lastAdventureText(const JsonValue& status, std::string_view member) {
    const JsonValue* last = status.find("lastadv");
    const JsonValue* value = last ? last->find(member) : nullptr;
    return value ? value->as<std::string>() : nullptr;
}

std::string diagnosticLine(size_t lineNumber, const std::optional<std::int64_t>& turnCount,
                           const std::optional<Uri>& requested, const std::optional<std::string>& time) {
    return "(" + std::to_string(lineNumber) + "," + printValue(turnCount) + "," +
           (requested ? "Just " + requested->toString() : "Nothing") + "," + (time ? "Just " + *time : "Nothing") + ")";
}

// Adds the line number, which readLogRecord does not know, to its error.
LogRecord recordOfLine(std::string_view line, size_t lineNumber) {
    try {
        return readLogRecord(line);
    } catch (const std::runtime_error& e) {
        badLine(lineNumber, e.what());
    }
}

std::optional<PageLoadEntry> entryOfLine(std::string_view line, size_t lineNumber) {
    const LogRecord record = recordOfLine(line, lineNumber);
    const std::optional<std::string> statusText = printedField<std::string>(record, "status");
    const std::optional<Uri> requested = uriField(record, "requested url");
    std::optional<JsonValue> status;
    std::optional<std::int64_t> turnCount;
    // A record without a status is merely dropped further down, but a status that is there and
    // does not decode raises an error, even if the record would have been dropped for another
    // reason.
    if (statusText) {
        status = statusObject(*statusText, lineNumber);
        turnCount = turnCountOf(*status, lineNumber);
    }
    // Printed before the record is judged, so dropped records show up too. A status that fails to
    // decode raises before its line is printed.
    printLine(diagnosticLine(lineNumber, turnCount, requested, timeField(record)));

    // Two levels of optional: the outer one is empty when the field is missing or unreadable, the
    // inner one when the page was requested without parameters. Only the outer one drops the
    // record.
    const auto parameters = printedField<std::optional<FormParams>>(record, "parameters");
    const std::optional<std::string> page = printedField<std::string>(record, "page text");
    // The retrieved URL has to be there and parse, though the entry does not keep it. The fight
    // answer must be the entire page text to count.
    if (!status || !requested || !parameters || !uriField(record, "retrieved url") || !page || *page == inAFight)
        return std::nullopt;
    const std::string* zoneName = lastAdventureText(*status, "name");
    const std::string* zoneLink = lastAdventureText(*status, "link");
    // Checked only after the drops, so an incomplete record or a fight answer without these texts
    // is no error.
    if (!zoneName || !zoneLink) badLine(lineNumber, "the status's \"lastadv\" has no texts \"name\" and \"link\"");
    // turnCount is filled whenever status is, so the test of status above covers its dereference
    // too.
    return PageLoadEntry{*turnCount, *requested, *parameters, *zoneName, *zoneLink};
}

}  // namespace

LogRecord readLogRecord(std::string_view line) {
    std::optional<LogRecord> record = maybeRead<LogRecord>(line);
    if (!record) throw std::runtime_error("readLogRecord: the line is not one printed list of text pairs");
    return std::move(*record);
}

std::vector<PageLoadEntry> readPageLoadEntries(std::string_view logText) {
    std::vector<PageLoadEntry> entries;
    size_t lineNumber = 0;
    while (!logText.empty()) {
        const size_t end = logText.find('\n');
        std::optional<PageLoadEntry> entry = entryOfLine(logText.substr(0, end), ++lineNumber);
        if (entry) entries.push_back(std::move(*entry));
        // Without a final newline, find gives npos and the rest is the last line. "a\nb\n" yields
        // two lines, not an empty third, but an empty line in the middle is handed on as a record.
        logText.remove_prefix(end == std::string_view::npos ? logText.size() : end + 1);
    }
    return entries;
}

}  // namespace quelvane
