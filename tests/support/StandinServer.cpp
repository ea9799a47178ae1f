#include "support/StandinServer.h"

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

constexpr auto startLimit = std::chrono::seconds(10);

std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) throw systemError("poll");
    }
}

std::vector<std::string> standinCommand(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> command = {"python3", QUELVANE_SOURCE_DIR "/tests/standin/game_server.py", "--port", "0",
                                        "--parent-watch"};
    command.insert(command.end(), extraArgs.begin(), extraArgs.end());
    return command;
}

// The port from the server's first line, "listening PORT".
int readPort(ChildProcess& server) {
    std::string line;
    try {
        line = server.readLine(startLimit);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("stand-in server did not start: ") + e.what());
    }
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("stand-in server said: " + line);
    return std::stoi(line.substr(prefix.size()));
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& host)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) throw systemError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad address " + host);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw systemError("connect to " + host + ":" + std::to_string(port));
}

void RawConnection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw systemError("send");
        sent += static_cast<size_t>(n);
    }
}

bool RawConnection::readSome(std::string& into, Clock::time_point deadline) {
    if (!waitReadable(fd_.get(), deadline)) throw std::runtime_error("read time limit passed, got: " + into);
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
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
    while (data.find(marker) == std::string::npos) {
        if (!readSome(data, deadline)) throw std::runtime_error("connection closed before \"" + marker + "\": " + data);
    }
    return data;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit, const std::string& host) {
    RawConnection connection(port, host);
    connection.send(bytes);
    return connection.readUntilClose(limit);
}

// Its standard input comes from the test, and its end ends the server even when the test dies.
StandinServer::StandinServer(const std::vector<std::string>& extraArgs)
    : server_(standinCommand(extraArgs), ".", {}, {true, false}), port_(readPort(server_)) {}

std::string StandinServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

nlohmann::json StandinServer::control(const std::string& method, const std::string& path,
                                      const std::string& body) const {
    const std::string answer =
        rawExchange(port_, method + " /_standin/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto headEnd = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos)
        throw std::runtime_error("stand-in control " + path + " failed: " + answer);
    return nlohmann::json::parse(answer.substr(headEnd + 4));
}

nlohmann::json StandinServer::journal() const { return control("GET", "journal"); }
nlohmann::json StandinServer::connections() const { return control("GET", "connections"); }
nlohmann::json StandinServer::sessions() const { return control("GET", "sessions"); }
void StandinServer::reset() const { control("POST", "reset"); }
nlohmann::json StandinServer::setSession(const nlohmann::json& changes) const {
    return control("POST", "session", changes.dump());
}
nlohmann::json StandinServer::setConfig(const nlohmann::json& changes) const {
    return control("POST", "config", changes.dump());
}
nlohmann::json StandinServer::setDownloads(const nlohmann::json& changes) const {
    return control("POST", "downloads", changes.dump());
}

std::string StandinServer::bytes(const nlohmann::json& journalText) {
    const auto& utf8 = journalText.get_ref<const std::string&>();
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xFE) == 0xC2 && i + 1 < utf8.size()) {  // U+0080 to U+00FF
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            throw std::runtime_error("journal text holds a character above U+00FF");
        }
    }
    return out;
}

}  // namespace quelvane
