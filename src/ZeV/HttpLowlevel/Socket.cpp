#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

constexpr size_t pieceSize = 64 * 1024;

std::atomic<int64_t> serverSilenceMs{120'000};
std::atomic<int64_t> browserIdleMs{60'000};

// Reads errno before anything else can change it.
[[noreturn]] void raiseErrno(const char* what) {
    int error = errno;
    throw std::system_error(error, std::generic_category(), what);
}

// Whether the socket became ready for `events` within the limit.
bool readyWithin(int fd, short events, std::chrono::milliseconds limit) {
    pollfd waiting{fd, events, 0};
    int ready;
    int timeout = static_cast<int>(std::min<int64_t>(limit.count(), INT_MAX));
    while ((ready = ::poll(&waiting, 1, timeout)) < 0 && errno == EINTR) {
    }
    if (ready < 0) raiseErrno("poll");
    return ready > 0;
}

[[noreturn]] void raiseTimedOut(const std::string& what) {
    throw std::system_error(std::make_error_code(std::errc::timed_out), what);
}

// A blocking connect, or with a limit a non-blocking one waited for at most that long; the
// socket is blocking again afterwards.
void connectSocket(const Socket& socket, const sockaddr_in& address, std::optional<std::chrono::milliseconds> limit,
                   const std::string& what) {
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    if (!limit) {
        if (::connect(socket.fd(), target, sizeof address) != 0) raiseErrno(what.c_str());
        return;
    }
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) raiseErrno(what.c_str());
    if (::connect(socket.fd(), target, sizeof address) != 0) {
        if (errno != EINPROGRESS) raiseErrno(what.c_str());
        if (!readyWithin(socket.fd(), POLLOUT, *limit))
            raiseTimedOut(what + ": no connection within " + std::to_string(limit->count()) + " ms");
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) raiseErrno(what.c_str());
        if (error != 0) throw std::system_error(error, std::generic_category(), what);
    }
    if (::fcntl(socket.fd(), F_SETFL, flags) != 0) raiseErrno(what.c_str());
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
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
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        throw std::runtime_error("newtcpsocket: no protocol named \"tcp\"");
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, found->p_proto));
    if (!socket.isOpen()) raiseErrno("newtcpsocket: socket");
    int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        raiseErrno("newtcpsocket: setsockopt SO_KEEPALIVE");
    return socket;
}

std::chrono::milliseconds serverSilenceLimit() { return std::chrono::milliseconds(serverSilenceMs.load()); }
void setServerSilenceLimit(std::chrono::milliseconds limit) { serverSilenceMs = limit.count(); }
std::chrono::milliseconds browserIdleLimit() { return std::chrono::milliseconds(browserIdleMs.load()); }
void setBrowserIdleLimit(std::chrono::milliseconds limit) { browserIdleMs = limit.count(); }

Connection::Connection(Socket socket, std::string hostLabel)
    : socket_(std::move(socket)), hostLabel_(std::move(hostLabel)) {}

bool Connection::fill() {
    if (readLimit_ && !readyWithin(socket_.fd(), POLLIN, *readLimit_))
        raiseTimedOut("no byte received for " + std::to_string(readLimit_->count()) + " ms");
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    size_t old = buffer_.size();
    buffer_.resize(old + pieceSize);
    ssize_t n;
    while ((n = ::recv(socket_.fd(), buffer_.data() + old, pieceSize, 0)) < 0 && errno == EINTR) {
    }
    buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) raiseErrno("recv");
    return n > 0;
}

std::string Connection::readLine(size_t maxLength) {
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
    while (block.size() < n) {
        if (start_ == buffer_.size() && !fill()) break;
        size_t take = static_cast<size_t>(std::min<uint64_t>(n - block.size(), buffer_.size() - start_));
        block.append(buffer_, start_, take);
        start_ += take;
    }
    return block;
}

std::string Connection::readToEnd() { return readBlock(UINT64_MAX); }

void Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raiseErrno("send");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

bool Connection::peerClosed() {
    if (!socket_.isOpen()) return true;
    if (start_ < buffer_.size()) return false;
    char byte;
    ssize_t n = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

namespace http {

Connection connectTo(const std::string& host, int port, std::optional<std::chrono::milliseconds> connectLimit) {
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
    connectSocket(socket, address, connectLimit, "openTCPConnection: connect to " + host + ":" + std::to_string(port));
    return Connection(std::move(socket), host);
}

}  // namespace http

}  // namespace quelvane
