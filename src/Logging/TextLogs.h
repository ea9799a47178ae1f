// The pieces of the text logs that only the logging files use: the lines built from their
// parts, and the writes behind the log queue.
#pragma once

#include <string>

#include "Logging.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// A clock reading in the local time zone, as printUtcTime prints it, ending in the zone's
// abbreviation (or "+HHMM" without one).
std::string printZonedTime(TimePoint time);

// "[%-35s] %s": the printed UTC time padded to 35 columns (never cut), then the message.
std::string debugLogLine(TimePoint time, const std::string& message);
// "  [%7.1fms] %s" for "timing-log.txt".
std::string intervalTimingLine(double ms, const std::string& label);
// "%s [%7.1fms]", the debug line's summary of an interval.
std::string intervalSummary(const std::string& label, double ms);
// "[%8.1fms] %s" for "lua-log.txt".
std::string luaLogLine(double ms, const std::string& label);
// "[%8.1fms load] %s" for "http-log.txt".
std::string httpLogLine(double ms, const std::string& label);

// Opens `path` in append mode (creating it), writes the line and a newline, and closes it again,
// so the file may be moved or removed while the system runs. Failures raise std::system_error.
void appendLine(const std::string& path, std::string line);

// Puts an action at the end of the request's log queue; never blocks.
void log_queue_action(const RefType& ref, LogAction action);

// The debug line, then the line of "timing-log.txt".
void log_timing_line(const RefType& ref, const std::string& debugText, const std::string& timingLine);

}  // namespace quelvane
