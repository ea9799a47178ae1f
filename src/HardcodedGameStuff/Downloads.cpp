// The downloads of the game data update, their sources, and the version texts.
#include <algorithm>
#include <stdexcept>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "Limits.h"
#include "ZeV/Http.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// Counted in bytes after white space is removed, with the leading "v" included.
constexpr std::size_t maxVersionLength = 100;

// The source's absolute URL, or a failure that names the setting to fix.
Uri sourceUri(const DownloadSource& source) {
    // An unset variable and an empty one are treated alike. The result is looked up on each call,
    // so nothing is remembered between downloads.
    const std::optional<std::string> site = lookupEnvVar(source.setting);
    if (!site || site->empty())
        throw std::runtime_error(std::string(source.setting) + " is not set, so there is nowhere to download " +
                                 (source.path.empty() ? "its file" : source.path) + " from");
    // Trailing slashes go only when a path follows, since the paths here begin with their own
    // slash and would otherwise give a double one. With an empty path the setting is a complete
    // URL and is kept as written.
    std::string prefix = *site;
    if (!source.path.empty()) {
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    }
    const std::optional<Uri> uri = Uri::parseAbsolute(prefix + source.path);
    // Text can parse as an absolute URI and still name no host, as "mailto:" forms do; there would
    // be nothing to connect to.
    if (!uri || !uri->authority)
        throw std::runtime_error(std::string(source.setting) + " is not an absolute URL: " + printValue(*site));
    return *uri;
}

// A download as fetchurl makes it, but an answer other than 2xx is a failed fetch: an error
// page is never converted.
std::string fetchDataText(const Uri& uri) {
    OneShotResult answer =
        simpleHTTP(makerequest(clientNameVersion(), std::nullopt, uri, std::nullopt), timeLimits.download.load());
    // The first element is the hundreds digit of the status, so 200 and 204 pass while 304 and 404
    // throw.
    if (answer.code[0] != 2)
        throw std::runtime_error("the download of " + uri.toString() + " was answered " + codeText(answer.code));
    return std::move(answer.body);
}

// Works on single bytes; 160 is the no-break space of Latin-1. Callers cast to unsigned char
// because a plain char may be negative for such bytes.
bool isWhiteSpace(unsigned char c) { return (c >= 9 && c <= 13) || c == 32 || c == 160; }

bool isVersionCharacter(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

}  // namespace

DownloadSource mirrorFile(const std::string& name) { return {mirrorSetting, "/quelvane/files/data-mirror/" + name}; }

// `primary` is tried first despite being the second parameter. Its URL is built inside the try
// block, so an unset setting leads to the fallback just as a failed download does. A failure of
// the fallback goes to the caller.
std::string load_data_file(const DownloadSource& fallback, const DownloadSource& primary) {
    try {
        return fetchDataText(sourceUri(primary));
    } catch (const std::exception& e) {
        printLine("load_data_file exception: " + std::string(e.what()));
    }
    return fetchDataText(sourceUri(fallback));
}

std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A newline at the end adds no empty last line, but empty lines in between are kept:
    // "a\n\nb\n" gives "a", "", "b". A carriage return stays part of its line.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<DataRow> dataFileRows(const std::string& text) {
    std::vector<DataRow> rows;
    std::vector<std::string> lines = textLines(text);
    // Starts at 1 because the first line is never a row, whatever it holds.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line.front() == '#') continue;
        DataRow& fields = rows.emplace_back();
        std::size_t start = 0;
        // Empty fields are kept, so columns do not shift: "a\t\tb" gives "a", "", "b". The text
        // after the last tab is added below the loop, which gives a row without tabs one field.
        for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(line.substr(start));
    }
    return rows;
}

std::vector<DataRow> downloadDataRows(const std::string& name) {
    return dataFileRows(load_data_file({repositorySetting, "/svnroot/kolmafia/src/data/" + name}, mirrorFile(name)));
}

std::string currentVersion() { return "v" + versionString(); }

// Uses fetchurl, which does not refuse an answer other than 2xx, so the text may be an error page;
// latestVersion passes it through isVersionString for that reason.
std::string fetchLatestVersion() { return fetchurl(sourceUri({mirrorSetting, "/quelvane/latest-version"})); }

std::string isVersionString(const std::string& text) {
    std::string version;
    for (const char c : text) {
        // White space is removed everywhere, not just at the ends: " v1. 2\n" becomes "v1.2".
        if (!isWhiteSpace(static_cast<unsigned char>(c))) version += c;
    }
    // The size test comes first and keeps front() and begin() + 1 valid for empty text. "v1.2-b"
    // passes, while "v", "1.2" and "v1/2" give "?".
    const bool wellFormed = version.size() >= 2 && version.size() <= maxVersionLength && version.front() == 'v' &&
                            std::all_of(version.begin() + 1, version.end(),
                                        [](char c) { return isVersionCharacter(static_cast<unsigned char>(c)); });
    return wellFormed ? version : "?";
}

std::string latestVersion() { return isVersionString(fetchLatestVersion()); }

}  // namespace quelvane
