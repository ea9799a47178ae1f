// The record of one game page load: a row of pageloads in the page-load database of the
// character's ascension, and a line of the character's detailed text log for that ascension.
// Both are queued (the row on the database's thread, the line on the log queue); the caller
// never waits for either.
#pragma once

#include <optional>
#include <string>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// Records one page load under the names of the session stateset's "character" and "ascension
// number". Fails, recording nothing, when no state is loaded, either value is missing or holds
// "/" or NUL, or the request carries no session key.
void log_turn_data(const RefType& ref, const std::string& statusbefore, TimePoint time,
                   const std::optional<StateSets>& statebefore, const Uri& requestedurl,
                   std::optional<FormParams> parameters, const Uri& retrievedurl, std::string pagetext,
                   const std::string& statusafter, const std::optional<StateSets>& stateafter);

// Queues the row through the session's `withLogDb` and the line for `detailedLogName` (a file of
// the "detailed log" directory) on the log queue. A database that cannot be opened is printed,
// and the line is written all the same.
void log_page_load(const RefType& ref, const std::string& detailedLogName, LogItem item);

// The detailed log's line, without its newline: the printed list of nine (key, printed value)
// pairs, so that the values are escaped twice and a page text stays on one line.
std::string detailedLogLine(const LogItem& item);

}  // namespace quelvane
