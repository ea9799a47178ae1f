// The system's own HTTP: reading browser requests and writing answers, the exchanges with the
// game server (pooled and one-shot), and the connection managers that keep game-server
// connections ready. Every text is bytes, one character per byte, passed on unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ZeV/Util/Uri.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// ---------------------------------------------------------------------------------------------
// Messages

// Headers in their order; well-known names are held in their usual capitalisation.
using Headers = HeaderPairs;

struct Method {
    enum Kind { Head, Put, Get, Post, Delete, Options, Trace, Connect, Custom };
    Kind kind = Get;
    std::string custom;  // the word as written, for a Custom method

    // Exact letter case: "get" is a custom method.
    static Method fromWord(const std::string& word);
    std::string word() const;
    bool operator==(const Method&) const = default;
};

struct Request {
    Uri uri;
    Method method;
    Headers headers;
    std::string body;
};

// The port a connection to the URI goes to: its own, else 443 for https and 80 for the rest.
int effectivePort(const Uri& uri);

// The status code's three digits; all three -1 when the status line's code was not three digits.
using ResponseCode = std::array<int, 3>;
ResponseCode responseCode(int code);
std::string codeText(const ResponseCode& code);  // "200"; "-1-1-1"

struct Response {
    ResponseCode code{};
    std::string reason;
    Headers headers;
    std::string body;
};

// Why reading or writing an HTTP message failed.
struct StreamError {
    enum Kind { Closed, Reset, Parse, Misc };
    Kind kind = Closed;
    std::string text;  // for Parse and Misc

    // "ErrorClosed", "ErrorReset", "ErrorParse " / "ErrorMisc " + the printed text.
    std::string toString() const;
    bool operator==(const StreamError&) const = default;
};

template <class T>
using OrStreamError = std::variant<T, StreamError>;

// ---------------------------------------------------------------------------------------------
// Sockets and connection streams

// An owned file descriptor, closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// A new IPv4 TCP socket with keep-alive switched on. The protocol number is looked up once, so
// a process out of descriptors gets the socket's own failure (EMFILE), not a failed lookup.
Socket newtcpsocket();

// The deadline `limit` from now, whose failure says that `what` "was not complete within" it.
Deadline deadlineAfter(std::chrono::milliseconds limit, const std::string& what);

// The client side of TLS on a connected socket; made by the game-server connections. What one
// transfer without waiting did.
class TlsSession;
namespace http {
struct Transfer;
}  // namespace http

// A buffered read-write stream over a connected socket, plain or TLS. Read and write failures
// raise std::system_error (TLS failures IoUserError); a wait for the peer longer than the wait
// limit, and any read or write at or past the deadline, raise std::system_error with
// std::errc::timed_out.
class Connection {
public:
    Connection(Socket socket, std::string hostLabel);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    const std::string& hostLabel() const { return hostLabel_; }
    // How long each wait for the peer, to read or to write, may last; nothing: no limit.
    void setReadLimit(std::optional<std::chrono::milliseconds> limit) { readLimit_ = limit; }
    // When every read and write ends, whatever the read limit: a peer that keeps sending cannot
    // hold the reader past it.
    void setDeadline(std::optional<Deadline> deadline) { deadline_ = std::move(deadline); }
    // Waits (within the limits) until a byte has arrived; false at the end of the stream.
    bool waitForInput();
    // Turns the connection into TLS: the handshake within the limits, the server's certificate
    // verified against the system's CA store (and QUELVANE_CA_FILE) and for `host`, which is
    // also sent by SNI. A failure raises IoUserError naming `peer` and the reason.
    void startTls(const std::string& host, const std::string& peer);

    // The bytes up to and including the next line feed; at the end of the stream what is left
    // (the empty text when nothing is). Gives up after maxLength bytes without a line feed.
    std::string readLine(size_t maxLength = SIZE_MAX);
    // The next n bytes, fewer when the stream ends first. Storage grows only as bytes arrive.
    std::string readBlock(uint64_t n);
    // readBlock's bytes appended to `into`, which may have its room already.
    void readInto(std::string& into, uint64_t n);
    void write(std::string_view bytes);

    // Whether the peer has already closed the connection (or it was closed here), found without
    // waiting.
    bool peerClosed();
    bool isOpen() const { return socket_.isOpen(); }
    void close();

private:
    // One read into the buffer without waiting.
    http::Transfer readSome();
    bool fill();  // one more piece into the buffer; false at the end of the stream
    // Waits until the socket is ready for `events`, within the wait limit and the deadline.
    void await(short events);

    Socket socket_;
    std::string hostLabel_;
    std::unique_ptr<TlsSession> tls_;
    std::optional<std::chrono::milliseconds> readLimit_;
    std::optional<Deadline> deadline_;
    std::string buffer_;
    size_t start_ = 0;  // the unread bytes are buffer_[start_ ..]
};

// ---------------------------------------------------------------------------------------------
// The browser side

// Runs once a request's head is read, before any byte of its body, with the head's headers;
// false leaves the body unread (and the request a failure).
using BeforeBody = std::function<bool(const Headers& headers)>;

// Reads one request: leading blank lines skipped, the head (at most 64 KiB), then the body (at
// most 8 MiB) by Transfer-Encoding chunked or Content-Length. A request the stream ends inside
// is a failure, not a shorter request. Never waits longer than timeLimits.browserIdle for a byte,
// nor longer than timeLimits.browserRequest from the first byte for the whole request, the time
// `beforeBody` takes apart.
OrStreamError<Request> receiveHTTP(Connection& stream, const BeforeBody& beforeBody = nullptr);
// What a request's body may come to, known from its head: its Content-Length, the most a body
// may be (8 MiB) for a chunked one, none without either (nor for a length over 8 MiB, which is
// refused unread).
uint64_t requestBodyRoom(const Headers& headers);
// Reads and drops the Content-Length body after a head that was read with its body left unread,
// so that a browser still sending it then reads its answer instead of a reset. A chunked body is
// not read.
void discardRequestBody(Connection& stream, const Headers& headers);
// The head, then the body; no header is added, and write failures are dropped.
void sendresponse(Connection& stream, const Response& answer);
void closeStream(Connection& stream);

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

// The absolute URI of the page beside the request, which carries only path and query.
struct PreparedRequest {
    Uri uri;
    Request request;
};

// GET without form parameters, POST with them (even none); headers Host, User-Agent, Cookie
// (when given), and for POST Content-Type and Content-Length.
PreparedRequest makerequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                            const std::optional<FormParams>& params);

struct OneShotResult {
    Uri uri;
    std::string body;
    HeaderPairs headers;
    ResponseCode code{};
};

struct PooledResult {
    Uri uri;
    std::string body;
    HeaderPairs headers;
    ResponseCode code{};
    Response answer;
};

// The exchange on a fresh connection (TLS for https) with "Connection: close"; a failure value
// is printed and raised as an I/O error of the user kind. With a time limit, the connect and
// each wait for a byte of the answer give up after it (std::system_error with
// std::errc::timed_out); without one they are limited by timeLimits.serverConnect and
// timeLimits.serverSilence. The whole answer is limited by timeLimits.serverAnswer, and everything by
// `deadline`.
OneShotResult simpleHTTP(const PreparedRequest& prepared,
                         std::optional<std::chrono::milliseconds> timeLimit = std::nullopt,
                         const std::optional<Deadline>& deadline = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Connection managers

// One session's game-server requests, one at a time in queue order, each on a connection opened
// in advance. Dropping the last handle stops the worker once the jobs queued so far are done.
ConnectionManagerHandle connmanager(const std::string& serverUrl);
// Hands the request to the manager's worker and waits; its failure is raised here. The worker
// waits for a connection and exchanges within `deadline`.
PooledResult pipecall(const ConnectionManagerHandle& manager, const PreparedRequest& prepared,
                      const std::optional<Deadline>& deadline = std::nullopt);

}  // namespace quelvane
