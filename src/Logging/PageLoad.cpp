// The page-load record: the pageloads row and the detailed-log line of one page load.
#include "Logging/PageLoad.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "Logging.h"
#include "Logging/TextLogs.h"
#include "State.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

// A plain array: nothing destroys it at the exit, while logging threads may still use it.
constexpr char insertPageLoadSql[] =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The state columns hold the statesets that outlive the request; request and session are left
// out.
std::optional<std::string> stateColumn(const std::optional<StateSets>& state) {
    if (!state) return std::nullopt;
    const std::vector<std::pair<std::string, Stateset>> kept = {
        {"character", state->character}, {"ascension", state->ascension}, {"day", state->day}};
    return printValue(kept);
}

// The parameters as the row and the line show them (`paramsForRecord`), made once for both.
std::optional<std::string> parametersColumn(const std::optional<FormParams>& shown) {
    if (!shown) return std::nullopt;
    return printValue(*shown);
}

// Takes the page text itself (which a list given in braces would copy), so that a large page is
// not held once more for the row.
DbParams pageLoadRow(LogItem&& item, const std::optional<FormParams>& shownParams) {
    DbParams row = {printZonedTime(item.time),
                    item.statusbefore,
                    item.statusafter,
                    stateColumn(item.statebefore),
                    stateColumn(item.stateafter),
                    item.sessionid,
                    uriForLog(item.requestedurl).toString(),
                    parametersColumn(shownParams),
                    uriForLog(item.retrievedurl).toString()};
    row.push_back(std::move(item.pagetext));
    return row;
}

std::string detailedLine(const LogItem& item, const std::optional<FormParams>& shownParams) {
    // Each printed text moves into its place: a list given in braces would copy the large ones.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(9);
    pairs.emplace_back("time", printZonedTime(item.time));
    pairs.emplace_back("type", printValue(std::string("page load")));
    pairs.emplace_back("status", printValue(item.statusbefore));
    pairs.emplace_back("state", printValue(item.statebefore));
    pairs.emplace_back("session id", printValue(item.sessionid));
    pairs.emplace_back("requested url", uriForLog(item.requestedurl).toString());
    pairs.emplace_back("parameters", printValue(shownParams));
    pairs.emplace_back("retrieved url", uriForLog(item.retrievedurl).toString());
    pairs.emplace_back("page text", printValue(item.pagetext));
    return printValue(pairs);
}

// A value of the session stateset that becomes part of the detailed log's file name.
std::string fileNamePart(const RefType& ref, const std::string& key) {
    // The value comes from session state and ends up in a path, so it must pass as a single
    // file-name component. A missing value raises instead of giving a file with a partial name.
    const std::optional<std::string> value = getState(*ref.stateCell, "session", key);
    if (!value) throw std::runtime_error("log_turn_data: no " + printValue(key) + " in the session stateset");
    return checkFileNameComponent(*value);
}

}  // namespace

std::string detailedLogLine(const LogItem& item) {
    return detailedLine(item, paramsForRecord(item.requestedurl, item.parameters));
}

void log_page_load(const RefType& ref, const std::string& detailedLogName, LogItem item) {
    log_debug_msg(ref, "writing log: " + detailedLogName);
    const std::optional<FormParams> shownParams = paramsForRecord(item.requestedurl, item.parameters);
    item.parameters.reset();                             // only what is shown is kept from here on
    std::string line = detailedLine(item, shownParams);  // before the row takes the item's texts
    // A database that cannot be opened loses the row, not the line.
    try {
        ref.sessionData.withLogDb(ref, [row = pageLoadRow(std::move(item), shownParams)](Database& db) {
            dbExec(db, insertPageLoadSql, row);
        });
    } catch (const std::exception& e) {
        printLine("log_page_load: the page-load database cannot be used: " + std::string(e.what()));
    }
    log_queue_action(ref, [detailedLogName, line = std::move(line)]() mutable {
        appendLine(getFilePath("detailed log", detailedLogName), std::move(line));
    });
}

void log_turn_data(const RefType& ref, const std::string& statusbefore, TimePoint time,
                   const std::optional<StateSets>& statebefore, const Uri& requestedurl,
                   std::optional<FormParams> parameters, const Uri& retrievedurl, std::string pagetext,
                   const std::string& statusafter, const std::optional<StateSets>& stateafter) {
    logtime_interval(ref, "log turn data: " + uriForLog(retrievedurl).toString(), [&] {
        const std::string character = fileNamePart(ref, "character");
        const std::string ascension = fileNamePart(ref, "ascension number");
        const std::optional<std::string> sessionKey = sessionKeyOf(ref).first;
        if (!sessionKey) throw std::runtime_error("log_turn_data: the request carries no session key");
        log_page_load(ref, character + "-" + ascension + "-detailed.txt",
                      LogItem{time, statusbefore, statusafter, statebefore, stateafter, *sessionKey, requestedurl,
                              std::move(parameters), retrievedurl, std::move(pagetext)});
    });
}

}  // namespace quelvane
