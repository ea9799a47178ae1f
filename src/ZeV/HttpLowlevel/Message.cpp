#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// clang-format off
constexpr const char* wellKnownHeaderNames[] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From",
    "Host", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since",
    "Max-Forwards", "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location",
    "Proxy-Authenticate", "Public", "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Vary",
    "Warning", "WWW-Authenticate", "Allow", "Content-Base", "Content-Encoding", "Content-Language",
    "Content-Length", "Content-Location", "Content-MD5", "Content-Range", "Content-Type", "ETag",
    "Expires", "Last-Modified", "Content-Transfer-Encoding"};
// clang-format on

// Never destroyed: detached connection threads may still read it while the process exits.
const std::map<std::string, std::string>& wellKnownNames() {
    static const auto& names = *new const std::map<std::string, std::string>([] {
        std::map<std::string, std::string> byLower;
        for (const char* name : wellKnownHeaderNames) byLower.emplace(asciiLower(name), name);
        return byLower;
    }());
    return names;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Indexed by Method::Kind in both directions, so the order must match the enum, with Custom
// directly after the last word.
const char* const methodWords[] = {"HEAD", "PUT", "GET", "POST", "DELETE", "OPTIONS", "TRACE", "CONNECT"};

}  // namespace

// Upper and lower case do not matter for the lookup: "content-length" becomes "Content-Length". A
// name not in the table comes back unchanged.
std::string canonicalHeaderName(std::string_view name) {
    auto found = wellKnownNames().find(asciiLower(name));
    return found == wellKnownNames().end() ? std::string(name) : found->second;
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
    std::vector<std::string> joined;
    for (std::string line : lines) {
        // Tested before the replacement below, which would make the closing "\r\n" line start with
        // a space and look like a continuation.
        bool continues = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        for (char& c : line)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        // Folds a continuation into the line before it: "X-A: one" followed by "\ttwo" becomes
        // "X-A: one two". An indented first line has nothing to join and stands alone.
        if (continues && !joined.empty())
            joined.back() = std::string(trim(joined.back())) + " " + std::string(trim(line));
        else
            joined.push_back(std::move(line));
    }
    Headers headers;
    for (const std::string& line : joined) {
        size_t colon = line.find(':');
        // Drops lines without a colon, among them the blank one that ends a head.
        if (colon == std::string::npos) continue;
        // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value.
        headers.emplace_back(canonicalHeaderName(std::string_view(line).substr(0, colon)),
                             std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    return headers;
}

Method Method::fromWord(const std::string& word) {
    // The match is exact, so "get" becomes a Custom method that keeps its own spelling.
    for (int i = 0; i < Custom; ++i)
        if (word == methodWords[i]) return Method{static_cast<Kind>(i), {}};
    return Method{Custom, word};
}

std::string Method::word() const { return kind == Custom ? custom : methodWords[kind]; }

// The scheme is compared with its colon. A port given in the URI goes before the default.
int effectivePort(const Uri& uri) { return uri.portOr(asciiLower(uri.scheme) == "https:" ? 443 : 80); }

// Keeps the last three decimal digits: 404 gives 4, 0, 4 and 7 gives 0, 0, 7.
ResponseCode responseCode(int code) { return {code / 100 % 10, code / 10 % 10, code % 10}; }

// A code that could not be parsed prints as "-1-1-1".
std::string codeText(const ResponseCode& code) {
    return std::to_string(code[0]) + std::to_string(code[1]) + std::to_string(code[2]);
}

std::string StreamError::toString() const {
    switch (kind) {
        case Closed: return "ErrorClosed";
        case Reset: return "ErrorReset";
        case Parse: return "ErrorParse " + printValue(text);
        case Misc: return "ErrorMisc " + printValue(text);
    }
    return "ErrorMisc " + printValue(text);
}

namespace http {

StreamError parseError(std::string text) { return StreamError{StreamError::Parse, std::move(text)}; }

HeaderPairs headerPairs(const Headers& headers) {
    HeaderPairs pairs;
    for (const auto& [name, value] : headers) pairs.emplace_back(canonicalHeaderName(name), value);
    return pairs;
}

Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers) {
    if (versionWords.empty() || versionWords.front() == "HTTP/1.1") return headers;
    headers.insert(headers.begin(), {"X-HTTP-Version", versionWords.front()});
    return headers;
}

// Adds no blank line after the headers; printRequestHead appends the one that ends the head.
std::string printHeaderLines(const Headers& headers) {
    std::string text;
    for (const auto& [name, value] : headers) text += canonicalHeaderName(name) + ": " + value + "\r\n";
    return text;
}

// Reads digits after leading blanks and ignores what follows: " 42abc" gives 42. Without a digit
// there, as in "-1", the result is empty.
std::optional<uint64_t> leadingNumber(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so a number too large stops at UINT64_MAX instead of wrapping
        // round to a small one that would pass a size check.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> chunkSize(std::string_view line) {
    if (!line.ends_with('\n')) return std::nullopt;
    line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
    uint64_t value = 0;
    size_t digits = 0;
    for (; digits < line.size() && hexDigitValue(line[digits]) >= 0; ++digits) {
        auto digit = static_cast<unsigned>(hexDigitValue(line[digits]));
        value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4) | digit;
    }
    if (digits == 0 || (digits < line.size() && line[digits] != ';')) return std::nullopt;
    return value;
}

void raiseTimedOut(const std::string& what) {
    throw std::system_error(std::make_error_code(std::errc::timed_out), what);
}

void checkDeadline(const std::optional<Deadline>& deadline) {
    if (deadline && std::chrono::steady_clock::now() >= deadline->at) raiseTimedOut(deadline->what);
}

void raiseShortBody(const std::string& reader, const std::string& what) {
    throw IoUserError(reader + ": the connection ended " + what);
}

void raiseOverLimit(const std::string& reader, const std::string& what, uint64_t limit) {
    throw IoUserError(reader + ": " + what + " longer than the limit of " + std::to_string(limit) + " bytes");
}

std::string readBoundedLine(Connection& stream, const std::string& reader) {
    // The one extra byte tells a line of exactly maxHeadBytes, which passes, from a longer one.
    std::string line = stream.readLine(maxHeadBytes + 1);
    if (line.size() > maxHeadBytes) raiseOverLimit(reader, "a line", maxHeadBytes);
    return line;
}

std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Blanks at the end of the line leave i equal to start, so no empty word is added.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace http

}  // namespace quelvane
