// The five text logs of the working directory, their lines, and the log-writer loop.
#include <cstdio>
#include <utility>

#include "Logging.h"
#include "Logging/TextLogs.h"
#include "Platform.h"
#include "Threads.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

// Literals, which nothing destroys at the exit, while the log writer may still run.
constexpr const char* debugLog = "debug-log.txt";
constexpr const char* timingLog = "timing-log.txt";
constexpr const char* luaLog = "lua-log.txt";
constexpr const char* httpLog = "http-log.txt";
constexpr const char* filesDownloadedLog = "files-downloaded.txt";

// printf's "%W.1f": one decimal, padded on the left to `width`, wider when the value needs it.
std::string fixedMs(double ms, int width) {
    char text[64];
    // The width argument fills the `*`, so 12.34 at width 7 gives "   12.3". The size limit makes
    // an oversized value come out cut short instead of running past `text`.
    std::snprintf(text, sizeof text, "%*.1f", width, ms);
    return text;
}

// Runs a write whose failure is reported on standard output under the writer's own name
// instead of reaching the log-writer loop.
template <class Write>
void reportingFailure(const char* errorPrefix, const Write& write) {
    try {
        write();
    } catch (const std::exception& e) {
        printLine(errorPrefix + std::string(e.what()));
    }
}

// The five logs take a line for nearly every step of a page: they stay open.
void appendLogLine(const char* log, const std::string& line) {
    std::string text = cutForOutput(line);
    text += '\n';
    appendKeepingOpen(log, text);
}

// The action owns its line, because it runs after the caller has returned; `log` is kept as a bare
// pointer and so must be a literal. A failed write is not caught here but reaches the catch in
// `writelog`.
void queueAppend(const RefType& ref, const char* log, std::string line) {
    log_queue_action(ref, [log, line = std::move(line)] { appendLogLine(log, line); });
}

void fileRetrieval(const RefType& ref, const std::string& printedWhat, const Uri& what,
                   const std::optional<FormParams>& detail) {
    log_debug_msg(ref, "retrieve file: " + printedWhat);
    queueAppend(ref, filesDownloadedLog, printedWhat + "  " + printValue(paramsForLog(what, detail)));
}

}  // namespace

std::string debugLogLine(TimePoint time, const std::string& message) {
    std::string stamp = printUtcTime(time);
    // The test keeps the unsigned subtraction from wrapping on a longer stamp, which stays whole.
    // A stamp of 30 characters gets 5 spaces, so the messages line up.
    if (stamp.size() < 35) stamp.append(35 - stamp.size(), ' ');
    return "[" + stamp + "] " + message;
}

std::string intervalTimingLine(double ms, const std::string& label) { return "  [" + fixedMs(ms, 7) + "ms] " + label; }

std::string intervalSummary(const std::string& label, double ms) { return label + " [" + fixedMs(ms, 7) + "ms]"; }

std::string luaLogLine(double ms, const std::string& label) { return "[" + fixedMs(ms, 8) + "ms] " + label; }

std::string httpLogLine(double ms, const std::string& label) { return "[" + fixedMs(ms, 8) + "ms load] " + label; }

// The line's own storage takes the newline: a copy of a page-sized line would hold it twice.
void appendLine(const std::string& path, std::string line) {
    line += '\n';
    appendToFile(path, line);
}

// The action runs later, from the loop in `writelog`, so it must not refer to the caller's locals.
void log_queue_action(const RefType& ref, LogAction action) { ref.logQueue->push(std::move(action)); }

void log_debug_msg(const RefType& ref, const std::string& message) {
    // Taken before queueing, so the line shows when the message was logged, however late it is
    // written.
    const TimePoint now = Clock::now();
    log_queue_action(ref, [now, message] {
        reportingFailure("log_debug_msg error:", [&] { appendLogLine(debugLog, debugLogLine(now, message)); });
    });
}

void log_timing_line(const RefType& ref, const std::string& debugText, const std::string& timingLine) {
    log_debug_msg(ref, debugText);
    queueAppend(ref, timingLog, timingLine);
}

void logtime_url(const RefType& ref, const std::string& label, const Uri& url) {
    const std::string printed = uriForLog(url).toString();
    log_timing_line(ref, "logtime url: " + printed, label + ": " + printed);
}

void log_file_retrieval(const RefType& ref, const std::string& label, const Uri& what,
                        const std::optional<FormParams>& detail) {
    fileRetrieval(ref, printValue(label + uriForLog(what).toString()), what, detail);
}

void log_file_retrieval(const RefType& ref, const Uri& what, const std::optional<FormParams>& detail) {
    fileRetrieval(ref, uriForLog(what).toString(), what, detail);
}

// Never returns. Holding its own share keeps the queue alive for as long as the loop runs.
void writelog(std::shared_ptr<LogQueue> queue) {
    nameThisThread("log writer");
    for (;;) {
        const LogAction action = queue->pop();
        // Caught for each action, so one failed write costs its own line and the loop goes on to
        // the next.
        try {
            action();
        } catch (const std::exception& e) {
            printLine("writelog error: " + std::string(e.what()));
        }
    }
}

namespace logging_detail {

void finishInterval(const RefType& ref, const std::string& label, double ms) {
    // With label "x" and 12.34 ms, the debug log gets "logtime interval: x [   12.3ms]" and the
    // timing log "  [   12.3ms] x".
    log_timing_line(ref, "logtime interval: " + intervalSummary(label, ms), intervalTimingLine(ms, label));
}

void finishLuaLog(const RefType& ref, const std::string& label, double ms) {
    std::string line = luaLogLine(ms, label);
    // Must come before the next statement, which moves `line` away.
    log_debug_msg(ref, "lua-log: " + line);
    log_queue_action(ref, [line = std::move(line)] {
        reportingFailure("lua_log_line error:", [&] { appendLogLine(luaLog, line); });
    });
}

void finishRetrieval(const RefType& ref, const std::string& label, double ms) {
    const std::string line = httpLogLine(ms, label);
    queueAppend(ref, httpLog, line);
    log_debug_msg(ref, "log-retrieval/done: " + line);
}

}  // namespace logging_detail

}  // namespace quelvane
