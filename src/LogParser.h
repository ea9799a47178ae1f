// Reading the detailed logs back: one record per line, the turn summary of a whole log, and the
// log pages of "/custom-logs" that list the logs and show one log's summary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvane {

// One line of a detailed log: its (key, printed value) pairs in order; a key's first pair counts.
using LogRecord = std::vector<std::pair<std::string, std::string>>;

// The line read as exactly one printed list of text pairs (no blank after it); anything else is
// an internal error.
LogRecord readLogRecord(std::string_view line);

// How each turn of the log was spent, one line per run of turns spent the same way: "[11-12]
// Zone Fifteen" for the zone the game reported, or the page's URI and parameters marked "???"
// when it matches no zone. The turn in progress at the end of the log is left out. Writes a
// diagnostic line per log line and the known zones on standard output. A line that is not a
// record, or a status whose turn count or last adventure does not decode, is an internal error
// and gives no lines; a record with a missing or unreadable field is skipped.
std::vector<std::string> summarizeLog(std::string_view logText);

// bzip2 data (one stream or several in a row) decompressed whole. Data that is not bzip2 or
// ends inside a stream is std::runtime_error naming the fault.
std::string decompressBzip2(std::string_view data);

// The pages of "/custom-logs", complete HTML documents. Without a log name: a table of the
// detailed logs, a row per character with a link per ascension (compressed ones in small type).
// With a log name ("Bob-3"): the turn summary of that log, read from its compressed file when
// there is one. A name that is not a log's (one file-name component, character "-" ascension)
// fails like a missing log, before anything is opened; a missing log, a compressed log that
// does not decompress and a summary that fails raise their errors. A file that cannot be listed
// or read is a std::system_error naming it by its place in the data directory.
std::string customLogsPage(const std::optional<std::string>& logName);

}  // namespace quelvane
