// The pages of "/custom-logs": the list of detailed logs and the turn summary of one.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "LogParser.h"
#include "Platform.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// The first group is greedy, so a character name may itself hold hyphens: "a-b-12-detailed.txt"
// gives "a-b" and "12". The dots of the ending are unescaped and match any character, which is why
// logFileNamed compares the ending again.
const std::string logFilePattern = "^(.+)-([0-9]+)-detailed(.txt|.txt.bz2)$";

struct LogFile {
    std::string character;
    std::int64_t ascension;
    bool compressed;
};

// Gives nullopt for any name that is not a detailed log's, so detailedLogs can pass over other
// directory entries and logText can use it as a check.
std::optional<LogFile> logFileNamed(const std::string& fileName) {
    const std::vector<std::vector<std::string>> matches = matchAll(logFilePattern, fileName);
    if (matches.size() != 1) return std::nullopt;
    const std::vector<std::string>& groups = matches[0];
    const bool compressed = groups[2] == ".txt.bz2";
    const std::optional<std::int64_t> ascension = maybeRead<std::int64_t>(groups[1]);
    if ((!compressed && groups[2] != ".txt") || !ascension) return std::nullopt;
    return LogFile{groups[0], *ascension, compressed};
}

// A failure of a file operation on `fileName` in the detailed-log directory. It names the file by
// its place in the data directory: the browser is shown it, and the path would show the player's
// home directory.
std::system_error detailedLogFailure(std::error_code code, const std::string& doing, const std::string& fileName) {
    return std::system_error(code, doing + " " + dataSubdirectory("detailed log") + fileName);
}

// Runs a file operation on the path of `fileName` in the detailed-log directory ("" for the
// directory itself).
template <class Operation>
auto inDetailedLogs(const std::string& doing, const std::string& fileName, const Operation& operation) {
    try {
        return operation(getDirectory("detailed log") + fileName);
    } catch (const std::system_error& e) {
        throw detailedLogFailure(e.code(), doing, fileName);
    }
}

// By character, and a character's latest ascension first.
std::vector<LogFile> detailedLogs() {
    std::vector<LogFile> logs = inDetailedLogs("cannot list", "", [](const std::string& directory) {
        std::vector<LogFile> found;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            if (std::optional<LogFile> log = logFileNamed(entry.path().filename().string())) found.push_back(*log);
        return found;
    });
    std::stable_sort(logs.begin(), logs.end(), [](const LogFile& a, const LogFile& b) {
        return a.character != b.character ? a.character < b.character : a.ascension > b.ascension;
    });
    return logs;
}

std::string logLink(const LogFile& log) {
    const std::string number = std::to_string(log.ascension);
    const std::string link =
        "<a href=\"custom-logs?which=" + formEscape(log.character + "-" + number) + "\">" + number + "</a>";
    return log.compressed ? "<small>" + link + "</small>" : link;
}

std::string logListPage() {
    const std::vector<LogFile> logs = detailedLogs();
    std::string page = "<html><table>\n";
    // Each round takes one character's run. With logs A 12, A 11, B 3 the first row links "12, 11"
    // and leaves end at 2, where the row of B starts.
    for (size_t start = 0, end = 0; start < logs.size(); start = end) {
        std::string links;
        for (end = start; end < logs.size() && logs[end].character == logs[start].character; ++end)
            links += (end == start ? "" : ", ") + logLink(logs[end]);
        page += "<tr><td>" + escapeHtml(logs[start].character) + "</td><td>" + links + "</td></tr>\n";
    }
    return page + "</table></html>";
}

// Only a log's own file is ever opened: the name must be one file-name component that, with the
// log's ending, is the name of a detailed log. Any other fails as a missing log does.
std::string logText(const std::string& logName) {
    if (!isFileNameComponent(logName) || !logFileNamed(logName + "-detailed.txt"))
        throw detailedLogFailure(std::make_error_code(std::errc::no_such_file_or_directory), "cannot read",
                                 logName + "-detailed.txt");
    if (std::optional<std::string> compressed =
            inDetailedLogs("cannot read", logName + "-detailed.txt.bz2", readFileIfExists))
        return decompressBzip2(*compressed);
    return inDetailedLogs("cannot read", logName + "-detailed.txt", readWholeFile);
}

std::string logSummaryPage(const std::string& logName) {
    const std::vector<std::string> lines = summarizeLog(logText(logName));
    std::string summary;
    // The newline goes before each line but the first, so the text has no trailing one and an
    // empty summary stays empty.
    for (size_t i = 0; i < lines.size(); ++i) summary += (i == 0 ? "" : "\n") + lines[i];
    return "<html><pre>" + escapeHtml(summary) + "</pre></html>";
}

}  // namespace

// A name that is present but empty does not bring up the list: it reaches logText, which refuses
// it with a system_error.
std::string customLogsPage(const std::optional<std::string>& logName) {
    return logName ? logSummaryPage(*logName) : logListPage();
}

}  // namespace quelvane
