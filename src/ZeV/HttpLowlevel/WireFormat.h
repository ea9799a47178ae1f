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

struct ssl_st;

namespace quelvane::http {

// A message that could not be understood.
StreamError parseError(std::string text);

// An answer's headers as (name, value) pairs, order kept.
HeaderPairs headerPairs(const Headers& headers);
// "X-HTTP-Version" in front of the headers unless the first version word is "HTTP/1.1" or absent.
Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers);

// The words of a line, split at blanks, tabs, carriage returns and line feeds.
std::vector<std::string> splitWords(std::string_view line);

// Every header as its name, ": ", its value and "\r\n"; well-known names in their usual
// capitalisation.
std::string printHeaderLines(const Headers& headers);

// The number at the start of a text, leading blanks skipped and anything after it ignored
// (saturating); nothing when it does not begin with a digit.
std::optional<uint64_t> leadingNumber(std::string_view text);
// The size a chunk-size line gives (saturating): one or more hexadecimal digits, then nothing or
// ";" and an extension, then the line end ("\r\n", or "\n" as every line of the head may end).
// Nothing for any other line.
std::optional<uint64_t> chunkSize(std::string_view line);

// A wait or a read past its time: std::system_error with std::errc::timed_out.
[[noreturn]] void raiseTimedOut(const std::string& what);
// Raises the deadline's failure once it has come.
void checkDeadline(const std::optional<Deadline>& deadline);

// A body that ended before its length or inside a chunk: an I/O failure of the exchange.
[[noreturn]] void raiseShortBody(const std::string& reader, const std::string& what);
// A part of a message longer than the most that is read of it: an I/O failure naming the limit.
[[noreturn]] void raiseOverLimit(const std::string& reader, const std::string& what, uint64_t limit);

// A line of a head or of a chunked body's framing, of at most maxHeadBytes.
std::string readBoundedLine(Connection& stream, const std::string& reader);

struct HeadLines {
    std::vector<std::string> lines;
    bool complete = false;  // ended by a blank line, not by the end of the stream
};

// Reads a head in the browser's way: blank lines ("\r\n" or "\n") before it skipped, then lines
// up to and including the first blank line or the end of the stream. Nothing when the head
// (with the skipped lines) is longer than maxHeadBytes.
std::optional<HeadLines> readHead(Connection& stream);

// Whose message a body belongs to: a browser's request or a one-shot answer. They differ in
// the failure texts and in what a missing length means.
enum class BodyOf { BrowserRequest, OneShotAnswer };

struct MessageBody {
    std::string body;
    Headers addedHeaders;  // a chunked body's Content-Length, then its trailers
};

// A chunked body, its trailers ended by a blank line or the end of the stream. `reader` names
// the failures: the stream ending before the last chunk, a size line that chunkSize does not
// read, chunk data not followed by CRLF, and a body over `limit` bytes or a line or the
// trailers over maxHeadBytes, raise IoUserError.
MessageBody readChunkedBody(Connection& stream, const std::string& reader, uint64_t limit);

// The body that follows a head with these headers (Transfer-Encoding chunked, else
// Content-Length as the number at the value's start, else per `of`). A body cut short by the end
// of the stream, or longer than `limit`, raises IoUserError.
OrStreamError<MessageBody> readMessageBody(Connection& stream, const Headers& headers, BodyOf of, uint64_t limit);

// A connection to the URI's host (a dotted IPv4 address or a name to look up) and port, over TLS
// for https. Connecting, and the TLS handshake, may take `connectLimit` (by default
// timeLimits.serverConnect); longer raises std::system_error with std::errc::timed_out.
Connection connectTo(const Uri& uri, std::optional<std::chrono::milliseconds> connectLimit = std::nullopt);

// What one transfer without waiting did: moved `bytes` (none with no `wait`: the end of the
// stream), or must first wait for `wait` (POLLIN or POLLOUT).
struct Transfer {
    size_t bytes = 0;
    short wait = 0;
};

// Transfers on a TLS connection whose socket does not block.
Transfer tlsRead(TlsSession& tls, char* into, size_t size);
Transfer tlsWrite(TlsSession& tls, const char* from, size_t size);

}  // namespace quelvane::http

namespace quelvane {

// A well-known header name in its usual capitalisation, whatever case it came in; any other
// name as given.
std::string canonicalHeaderName(std::string_view name);

// Header lines (each with its line end): a line beginning with a blank or tab continues the
// previous one, a line is split at its first ":" with the value trimmed, lines without ":" are
// dropped.
Headers parseHeaderLines(const std::vector<std::string>& lines);

// The most that is read of what comes from outside: one head line and a whole head (64 KiB), a
// game-server answer's body (64 MiB; api.php's 8 MiB, since a status is nowhere near that), a
// browser request's body (8 MiB).
inline constexpr size_t maxHeadBytes = 64 * 1024;
inline constexpr uint64_t maxAnswerBody = 64 * 1024 * 1024;
inline constexpr uint64_t maxApiAnswerBody = 8 * 1024 * 1024;
inline constexpr uint64_t maxRequestBody = 8 * 1024 * 1024;
// The most that is read of the body of the answer to `request`.
uint64_t answerBodyLimit(const Request& request);

struct RequestHead {
    Method method;
    Uri uri;
    Headers headers;
};

// The head lines in order, the request line first.
OrStreamError<RequestHead> parseRequestHead(const std::vector<std::string>& lines);
// Request line, headers and the empty line, as written to the server.
std::string printRequestHead(const Request& request);

struct ResponseHead {
    ResponseCode code{};
    std::string reason;
    Headers headers;
};

OrStreamError<ResponseHead> parseResponseHead(const std::vector<std::string>& lines);
OrStreamError<ResponseHead> readResponseHead(Connection& connection);
// What follows a head: interim answers are skipped (16 at most), a 417 is retried (3 tries in
// all), the body read by Transfer-Encoding, Content-Length, or to the end. A body cut short,
// chunk framing that is not a hexadecimal size line or not a line end after the data, a line or
// head over 64 KiB, a body over 64 MiB and a 17th interim answer raise an I/O error.
OrStreamError<Response> switchResponse(Connection& connection, OrStreamError<ResponseHead> head,
                                       const Request& request);
// Writes the request and reads its answer, within the answer limit and `deadline`; a failure
// value becomes an internal error.
PooledResult pooledExchange(Connection& connection, const PreparedRequest& prepared,
                            const std::optional<Deadline>& deadline = std::nullopt);

// The OpenSSL connection object of one TLS connection, freed with it.
class TlsSession {
public:
    explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession();
    ssl_st* get() const { return ssl_; }

private:
    ssl_st* ssl_;
};

}  // namespace quelvane
