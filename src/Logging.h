// The text logs. No writer touches a file: each line is a write action on the process's log
// queue, and the one log-writer thread (`writelog`) runs the actions in queue order, so callers
// never wait for the file system and lines of one file never mix. A line over 64 KiB is cut as
// cutForOutput cuts it. Clock readings and timed actions run in the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "Cells.h"
#include "Logging/PageLoad.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// --- Clock readings as the logs print them -------------------------------------------------

// "2011-06-01 09:05:07.25 UTC": microseconds with trailing zeros dropped, no point when none.
std::string printUtcTime(TimePoint time);
// Milliseconds from t1 to t2.
double elapsed_ms(TimePoint t1, TimePoint t2);

// --- Writing -------------------------------------------------------------------------------

// A line of "debug-log.txt" stamped with the time of this call.
void log_debug_msg(const RefType& ref, const std::string& message);
// The timing line "label: url".
void logtime_url(const RefType& ref, const std::string& label, const Uri& url);

// A line of "files-downloaded.txt": the URI `what` as its text as logs show it (uriForLog), or
// with a label the text of both printed; two blanks; the printed parameters of the request for
// it, as paramsForLog shows them.
void log_file_retrieval(const RefType& ref, const std::string& label, const Uri& what,
                        const std::optional<FormParams>& detail);
void log_file_retrieval(const RefType& ref, const Uri& what, const std::optional<FormParams>& detail);

// The log-writer thread's loop: runs the queue's actions one after another for ever; a failing
// action is reported as "writelog error: " and the next one runs.
[[noreturn]] void writelog(std::shared_ptr<LogQueue> queue);

namespace logging_detail {

// Runs the action between two clock readings and hands them to `done`, which only runs when the
// action returned; gives the action's result.
template <class Action, class Done>
auto timed(Action& action, const Done& done) {
    const TimePoint t1 = Clock::now();
    if constexpr (std::is_void_v<std::invoke_result_t<Action&>>) {
        action();
        done(t1, Clock::now());
    } else {
        auto result = action();
        done(t1, Clock::now());
        return result;
    }
}

void finishInterval(const RefType& ref, const std::string& label, double ms);
void finishLuaLog(const RefType& ref, const std::string& label, double ms);
void finishRetrieval(const RefType& ref, const std::string& label, double ms);

}  // namespace logging_detail

// The timed wrappers: each runs its action here and gives its result; an action that raises
// writes no line and its exception passes on unchanged.

// A timing line and its debug line with the action's duration.
template <class Action>
auto logtime_interval(const RefType& ref, const std::string& label, Action&& action) {
    return logging_detail::timed(
        action, [&](TimePoint t1, TimePoint t2) { logging_detail::finishInterval(ref, label, elapsed_ms(t1, t2)); });
}

// A line of "lua-log.txt" (and its debug line) with the action's duration.
template <class Action>
auto lua_log_line(const RefType& ref, const std::string& label, Action&& action) {
    return logging_detail::timed(
        action, [&](TimePoint t1, TimePoint t2) { logging_detail::finishLuaLog(ref, label, elapsed_ms(t1, t2)); });
}

// A page fetch: a start debug line, then on success the fetch's end time into `fetchTime`, a
// line of "http-log.txt" and a debug line repeating it.
template <class Fetch>
auto log_retrieval(const RefType& ref, const std::string& label, Cell<std::optional<TimePoint>>& fetchTime,
                   Fetch&& fetch) {
    log_debug_msg(ref, "log-retrieval/start: " + label);
    return logging_detail::timed(fetch, [&](TimePoint t1, TimePoint t2) {
        fetchTime.set(t2);
        logging_detail::finishRetrieval(ref, label, elapsed_ms(t1, t2));
    });
}

// --- Compression of old detailed logs ----------------------------------------------------------

// Compresses each detailed log of the character's ascensions 1 to `ascension` - 1 that still lies
// uncompressed into a ".txt.bz2" beside it, in ascending order, the logs found by listing the
// directory. A copy gets its name only once it has been read back equal to the log; the log is
// then removed. So a crash at any point leaves the log or its checked copy. A copy that exists
// already keeps its log as it is. The progress goes to standard output; a log that fails is
// printed ("compressOldLogs error: ") and the pass goes on with the next. A name that is no
// file-name component, or a directory that cannot be listed, fails the pass. A pass for a
// character whose pass is running returns at once.
// Each piece compressed and each piece checked waits timeLimits.compressionPause first.
void compressOldLogs(const std::string& character, int64_t ascension);

}  // namespace quelvane
