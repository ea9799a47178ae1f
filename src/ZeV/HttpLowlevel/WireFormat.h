// Pieces shared by the files of the HTTP module; not for other modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZeV/HttpLowlevel.h"

namespace quelvane::http {

// The words of a line, split at blanks, tabs, carriage returns and line feeds.
std::vector<std::string> splitWords(std::string_view line);

// Every header as its name, ": ", its value and "\r\n"; well-known names in their usual
// capitalisation.
std::string printHeaderLines(const Headers& headers);

// The number at the start of a text, leading blanks skipped and anything after it ignored
// (saturating); nothing when it does not begin with a digit.
std::optional<uint64_t> leadingNumber(std::string_view text);
// The hexadecimal number at the start of a chunk-size line (saturating); 0 without digits.
uint64_t leadingHex(std::string_view line);

// A body that ended before its length or inside a chunk: an I/O failure of the exchange.
[[noreturn]] void raiseShortBody(const std::string& reader, const std::string& what);

// Reads a head in the browser's way: blank lines ("\r\n" or "\n") before it skipped, then lines
// up to and including the first blank line or the end of the stream. Nothing when the head
// (with the skipped lines) is longer than maxBytes.
std::optional<std::vector<std::string>> readHead(Connection& stream, size_t maxBytes);

// Whose message a body belongs to: a browser's request or a one-shot answer. They differ in
// the failure texts, in what a missing length means, and in whether a short body fails.
enum class BodyOf { BrowserRequest, OneShotAnswer };

struct MessageBody {
    std::string body;
    Headers addedHeaders;  // a chunked body's Content-Length, then its trailers
};

// The body that follows a head with these headers (Transfer-Encoding chunked, else
// Content-Length as the number at the value's start, else per `of`).
OrStreamError<MessageBody> readMessageBody(Connection& stream, const Headers& headers, BodyOf of);

// A connection to the host (a dotted IPv4 address or a name to look up) and port. A connect that
// takes longer than `connectLimit` raises std::system_error with std::errc::timed_out.
Connection connectTo(const std::string& host, int port,
                     std::optional<std::chrono::milliseconds> connectLimit = std::nullopt);

}  // namespace quelvane::http
