/*
 * Exchanges exact bytes with a server over a blocking IPv4 socket. Both read methods turn their
 * limit into one fixed deadline and loop over readSome, which waits in waitReadable before each
 * receive. A peer that closes or resets makes send and readSome return false, while other system
 * errors are thrown.
 */
#include "support/RawConnection.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace quelvane {
namespace {

using Clock = std::chrono::steady_clock;

std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each pass, so a poll cut short by a signal does not start the full
        // wait again. The cast drops fractions: 0.9 ms left gives 0 and counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) throw systemError("poll");
    }
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& host)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) throw systemError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a numeric IPv4 address only; a name such as localhost is not looked up and throws.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad address " + host);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw systemError("connect to " + host + ":" + std::to_string(port));
}

bool RawConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would by default kill the process with
        // SIGPIPE instead of giving EPIPE. One call may take only part of the bytes.
        ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
        if (n < 0) throw systemError("send");
        sent += static_cast<size_t>(n);
    }
    return true;
}

void RawConnection::endSending() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) throw systemError("shutdown");
}

bool RawConnection::readSome(std::string& into, Clock::time_point deadline) {
    if (!waitReadable(fd_.get(), deadline)) throw std::runtime_error("read time limit passed, got: " + into);
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    // Nothing was read, but the connection is still open, so the caller's loop tries again.
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && errno == ECONNRESET) return false;
    if (n < 0) throw systemError("recv");
    into.append(buffer, static_cast<size_t>(n));
    return n > 0;
}

std::string RawConnection::readUntilClose(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string data;
    while (readSome(data, deadline)) {
    }
    return data;
}

std::string RawConnection::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string data;
    // Searches all data so far, so a marker split over two reads is found. Bytes that arrived
    // after it are returned too.
    while (data.find(marker) == std::string::npos) {
        if (!readSome(data, deadline)) throw std::runtime_error("connection closed before \"" + marker + "\": " + data);
    }
    return data;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit, SendingSide sendingSide,
                        const std::string& host) {
    RawConnection connection(port, host);
    if (connection.send(bytes) && sendingSide == SendingSide::ended) connection.endSending();
    return connection.readUntilClose(limit);
}

}  // namespace quelvane
