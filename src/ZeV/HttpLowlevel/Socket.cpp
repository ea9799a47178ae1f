// TCP sockets and the buffered connection over them (plain or TLS), with the time limits of
// connecting, waiting and reading.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Limits.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

constexpr size_t pieceSize = 64 * 1024;

// Whether the socket became ready for `events` within the limit (none: no limit).
bool readyWithin(int fd, short events, std::optional<std::chrono::milliseconds> limit) {
    pollfd waiting{fd, events, 0};
    int ready;
    // poll takes an int and treats a negative timeout as endless, so a limit below zero becomes 0
    // and one above INT_MAX is cut to it; only a missing limit gives -1.
    int timeout = limit ? static_cast<int>(std::clamp<int64_t>(limit->count(), 0, INT_MAX)) : -1;
    while ((ready = ::poll(&waiting, 1, timeout)) < 0 && errno == EINTR) {
    }
    if (ready < 0) raiseErrno("poll");
    // Zero means the time ran out. An error or hang-up on the socket also counts as ready, so the
    // caller's next call on it reports the cause.
    return ready > 0;
}

// A non-blocking connect waited for at most `limit`; the socket is blocking again afterwards.
void connectSocket(const Socket& socket, const sockaddr_in& address, std::chrono::milliseconds limit,
                   const std::string& what) {
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) raiseErrno(what.c_str());
    if (::connect(socket.fd(), target, sizeof address) != 0) {
        if (errno != EINPROGRESS) raiseErrno(what.c_str());
        if (!readyWithin(socket.fd(), POLLOUT, limit))
            http::raiseTimedOut(what + ": no connection within " + std::to_string(limit.count()) + " ms");
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) raiseErrno(what.c_str());
        if (error != 0) throw std::system_error(error, std::generic_category(), what);
    }
    if (::fcntl(socket.fd(), F_SETFL, flags) != 0) raiseErrno(what.c_str());
}

// MSG_DONTWAIT makes just this call non-blocking, whatever the socket's own mode. A result of {0,
// 0} is the end of the stream, while {0, POLLIN} means nothing has arrived yet.
http::Transfer plainRead(int fd, char* into, size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
        if (n >= 0) return {static_cast<size_t>(n), 0};
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLIN};
        if (errno != EINTR) raiseErrno("recv");
    }
}

http::Transfer plainWrite(int fd, const char* from, size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process.
        ssize_t n = ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return {static_cast<size_t>(n), 0};
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLOUT};
        if (errno != EINTR) raiseErrno("send");
    }
}

int tcpProtocolNumber() {
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    int error = ::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found);
    if (error != 0 || found == nullptr)
        throw std::system_error(error != 0 ? error : ENOENT, std::generic_category(),
                                "newtcpsocket: no protocol named \"tcp\"");
    return found->p_proto;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test, moving a socket onto itself would close its descriptor.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Socket newtcpsocket() {
    // Looked up on the first call and then kept; if the lookup throws, the next call tries again.
    static const int protocol = tcpProtocolNumber();
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
    if (!socket.isOpen()) raiseErrno("newtcpsocket: socket");
    int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        raiseErrno("newtcpsocket: setsockopt SO_KEEPALIVE");
    // Heads and bodies go out in separate writes: without this the second waits for the peer's
    // delayed acknowledgement. Sockets accepted from a listening one inherit it.
    if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        raiseErrno("newtcpsocket: setsockopt TCP_NODELAY");
    return socket;
}

Deadline deadlineAfter(std::chrono::milliseconds limit, const std::string& what) {
    return {std::chrono::steady_clock::now() + limit,
            what + " was not complete within " + std::to_string(limit.count()) + " ms"};
}

Connection::Connection(Socket socket, std::string hostLabel)
    : socket_(std::move(socket)), hostLabel_(std::move(hostLabel)) {}

Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

void Connection::await(short events) {
    std::optional<std::chrono::milliseconds> limit = readLimit_;
    bool deadlineFirst = false;
    if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_->at - std::chrono::steady_clock::now());
        left = std::max(left, std::chrono::milliseconds(0));
        deadlineFirst = !limit || left <= *limit;
        if (deadlineFirst) limit = left;
    }
    if (readyWithin(socket_.fd(), events, limit)) return;
    if (deadlineFirst) http::raiseTimedOut(deadline_->what);
    http::raiseTimedOut(std::string(events == POLLIN ? "no byte received" : "no byte taken") + " for " +
                        std::to_string(limit->count()) + " ms");
}

http::Transfer Connection::readSome() {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    // Into a piece of its own, not into the buffer grown first: growing it would fill the whole
    // piece with zeros before every read.
    char piece[pieceSize];
    const http::Transfer done =
        tls_ ? http::tlsRead(*tls_, piece, pieceSize) : plainRead(socket_.fd(), piece, pieceSize);
    buffer_.append(piece, done.bytes);
    return done;
}

bool Connection::fill() {
    for (;;) {
        http::Transfer done = readSome();
        if (done.wait == 0) return done.bytes > 0;
        await(done.wait);
    }
}

bool Connection::waitForInput() { return start_ < buffer_.size() || fill(); }

std::string Connection::readLine(size_t maxLength) {
    http::checkDeadline(deadline_);  // bytes that keep coming never reach a wait
    std::string line;
    for (;;) {
        size_t room = maxLength - line.size();
        size_t available = buffer_.size() - start_;
        size_t feed = buffer_.find('\n', start_);
        size_t take = feed == std::string::npos ? available : feed - start_ + 1;
        take = std::min(take, room);
        line.append(buffer_, start_, take);
        start_ += take;
        if ((!line.empty() && line.back() == '\n') || line.size() >= maxLength) return line;
        if (!fill()) return line;
    }
}

std::string Connection::readBlock(uint64_t n) {
    std::string block;
    readInto(block, n);
    return block;
}

void Connection::readInto(std::string& into, uint64_t n) {
    http::checkDeadline(deadline_);
    for (uint64_t left = n; left > 0;) {
        if (start_ == buffer_.size() && !fill()) break;
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size() - start_));
        into.append(buffer_, start_, take);
        start_ += take;
        left -= take;
    }
}

void Connection::write(std::string_view bytes) {
    http::checkDeadline(deadline_);
    while (!bytes.empty()) {
        http::Transfer done = tls_ ? http::tlsWrite(*tls_, bytes.data(), bytes.size())
                                   : plainWrite(socket_.fd(), bytes.data(), bytes.size());
        if (done.wait != 0) await(done.wait);
        bytes.remove_prefix(done.bytes);
    }
}

bool Connection::peerClosed() {
    if (!socket_.isOpen()) return true;
    // Unread bytes can still be served, even if the peer has closed since.
    if (start_ < buffer_.size()) return false;
    if (tls_) {
        // What waits on a TLS connection may be a session ticket as well as the close alert:
        // only reading tells them apart, and a read without waiting keeps whatever it gets.
        try {
            http::Transfer done = readSome();
            return done.wait == 0 && done.bytes == 0;
        } catch (const std::exception&) {
            return true;
        }
    }
    char byte;
    // MSG_PEEK leaves the byte in the socket for the next read. 0 is an orderly close; EAGAIN is a
    // connection that is open but quiet.
    ssize_t n = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Connection::close() {
    // The session uses the descriptor, so it is freed first, before the number can be given to
    // another socket.
    tls_.reset();
    socket_.close();
}

namespace http {

Connection connectTo(const Uri& uri, std::optional<std::chrono::milliseconds> connectLimit) {
    const std::string scheme = asciiLower(uri.scheme);
    if ((scheme != "http:" && scheme != "https:") || !uri.authority)
        throw std::runtime_error("openTCPConnection: not an http or https URL with a host: " +
                                 printValue(uri.toString()));
    const bool tls = scheme == "https:";
    const std::string& host = uri.authority->host;
    const int port = uri.portOr(tls ? 443 : 80);
    // Cut to 16 bits it would name another port of the host.
    if (port < 1 || port > 65535)
        throw IoUserError("openTCPConnection: no port " + uri.authority->port.substr(1) + " in " +
                          printValue(uri.toString()));
    const std::chrono::milliseconds limit = connectLimit.value_or(timeLimits.serverConnect.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string what = "openTCPConnection: connect to " + host + ":" + std::to_string(port);

    Socket socket = newtcpsocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
            throw IoUserError("openTCPConnection: host lookup failure for " + printValue(host));
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
        if (found == nullptr || found->ai_addr == nullptr)
            throw IoUserError("openTCPConnection: no addresses in host entry for " + printValue(host));
        std::memcpy(&address.sin_addr, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr,
                    sizeof address.sin_addr);
    }
    connectSocket(socket, address, limit, what);
    Connection connection(std::move(socket), host);
    if (tls) {
        connection.setDeadline(
            Deadline{deadline, what + ": no TLS handshake within " + std::to_string(limit.count()) + " ms"});
        connection.startTls(host, host + ":" + std::to_string(port));
        connection.setDeadline(std::nullopt);
    }
    return connection;
}

}  // namespace http

}  // namespace quelvane
