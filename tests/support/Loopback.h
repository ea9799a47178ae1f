// Loopback endpoints for the HTTP tests: a connected pair (the test holds the raw end), and a
// scripted server that answers each accepted connection on its own thread and records what
// arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ZeV/HttpLowlevel.h"

namespace quelvane::loopback {

using namespace std::chrono_literals;

inline Socket listenLoopback(int& port, int backlog = 64) {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.fd(), backlog) != 0 ||
        ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return listener;
}

// A loopback port where nothing listens, for a test to listen on later or to find closed. It is
// chosen below the kernel's ephemeral range, so no outgoing connection or port-0 listener of the
// tests running beside this one takes it in the meantime; the random choice keeps two tests apart.
inline int closedPort() {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> ports(20000, 32767);
    for (int attempt = 0; attempt < 100; ++attempt) {
        Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(ports(random)));
        if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return ntohs(address.sin_port);
    }
    throw std::runtime_error("no free loopback port");
}

// A loopback port whose accept queue is full and never served, so a new connect to it stays
// pending: the kernel drops its SYN instead of answering it.
struct FullListener {
    int port = 0;
    Socket listener = listenLoopback(port, 0);
    std::vector<Socket> waiting = fill(port);

    static std::vector<Socket> fill(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        std::vector<Socket> sockets;
        for (int i = 0; i < 3; ++i) {
            sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(sockets.back().fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        return sockets;
    }
};

// Whether all went: false once the peer has gone.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Everything until the peer closes (or shuts down writing).
inline std::string recvAll(int fd) {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

// A connected TCP pair: `peer` is the raw end the test writes and reads, `stream` the end under
// test.
struct TcpPair {
    Socket peer;
    Connection stream;
};

// A blocking connection to a loopback port.
inline Socket connectLoopback(int port) {
    Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect on loopback");
    return client;
}

inline TcpPair tcpPair() {
    int port = 0;
    Socket listener = listenLoopback(port);
    Socket client = connectLoopback(port);
    Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    return TcpPair{std::move(client), Connection(std::move(accepted), "127.0.0.1")};
}

// One accepted connection of a TestServer, as its script sees it.
class ServedConnection {
public:
    ServedConnection(int fd, size_t id) : fd_(fd), id_(id) {}
    size_t id() const { return id_; }

    // One request: the head up to the empty line, then Content-Length bytes. Nothing when the
    // client closed first.
    std::optional<std::string> readRequest() {
        size_t headEnd;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!receiveMore()) return std::nullopt;
        size_t length = 0;
        size_t field = pending_.find("Content-Length: ");
        if (field != std::string::npos && field < headEnd) length = std::stoul(pending_.substr(field + 16));
        while (pending_.size() < headEnd + 4 + length)
            if (!receiveMore()) return std::nullopt;
        std::string request = pending_.substr(0, headEnd + 4 + length);
        pending_.erase(0, request.size());
        return request;
    }

    bool send(std::string_view bytes) { return sendAll(fd_, bytes); }

    // Whatever arrives next, kept for readRequest; false once the client has closed.
    bool receiveMore() {
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

private:
    int fd_;
    size_t id_;
    std::string pending_;
};

// A scripted game server on 127.0.0.1. The default script answers every request with a short
// page and records it; connections that end without a request are counted as unused.
class TestServer {
public:
    struct Received {
        size_t connection;
        std::string request;
        std::chrono::steady_clock::time_point at;
    };
    using Script = std::function<void(ServedConnection&, TestServer&)>;

    explicit TestServer(Script script = answerEach("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
        : script_(std::move(script)), listener_(listenLoopback(port_)), acceptor_([this] { acceptLoop(); }) {}

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    ~TestServer() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const Socket& socket : sockets_) ::shutdown(socket.fd(), SHUT_RDWR);
        }
        for (std::thread& thread : threads_) thread.join();
    }

    // Answers each request on a connection with the same bytes, then closes it.
    static Script answerEach(std::string answer) {
        return [answer](ServedConnection& connection, TestServer& server) {
            if (std::optional<std::string> request = connection.readRequest()) {
                server.record(connection.id(), *request);
                connection.send(answer);
            } else {
                server.countUnused();
            }
        };
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    void record(size_t connection, std::string request) {
        std::lock_guard lock(mutex_);
        received_.push_back({connection, std::move(request), std::chrono::steady_clock::now()});
        changed_.notify_all();
    }
    void countUnused() {
        std::lock_guard lock(mutex_);
        ++unused_;
        changed_.notify_all();
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    size_t accepted() const {
        std::lock_guard lock(mutex_);
        return sockets_.size();
    }
    size_t unused() const {
        std::lock_guard lock(mutex_);
        return unused_;
    }

    // Waits until the counts reach these values, then a little longer to see that they stay.
    bool settlesAt(size_t accepted, size_t unused = 0) {
        std::unique_lock lock(mutex_);
        auto reached = [&] { return sockets_.size() >= accepted && unused_ >= unused; };
        if (!changed_.wait_for(lock, 5s, reached)) return false;
        lock.unlock();
        std::this_thread::sleep_for(100ms);
        lock.lock();
        return sockets_.size() == accepted && unused_ == unused;
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            sockets_.emplace_back(fd);
            size_t id = sockets_.size() - 1;
            threads_.emplace_back([this, fd, id] {
                ServedConnection connection(fd, id);
                script_(connection, *this);
                ::shutdown(fd, SHUT_RDWR);
            });
            changed_.notify_all();
        }
    }

    Script script_;
    int port_ = 0;
    Socket listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Socket> sockets_;
    std::vector<std::thread> threads_;
    std::vector<Received> received_;
    size_t unused_ = 0;
    std::thread acceptor_;
};

}  // namespace quelvane::loopback
