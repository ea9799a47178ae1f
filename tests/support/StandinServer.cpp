#include "support/StandinServer.h"

#include <chrono>
#include <stdexcept>

#include "support/RawConnection.h"

namespace quelvane {
namespace {

constexpr auto startLimit = std::chrono::seconds(10);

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
    // A search from position 0 with rfind tests only the start of the line. "listening 40123"
    // passes, and the text after the 10 characters of the prefix gives 40123.
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("stand-in server said: " + line);
    return std::stoi(line.substr(prefix.size()));
}

}  // namespace

// Its standard input comes from the test, and its end ends the server even when the test dies.
StandinServer::StandinServer(const std::vector<std::string>& extraArgs)
    : server_(standinCommand(extraArgs), ".", {}, {true, false}), port_(readPort(server_)) {}

std::string StandinServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

nlohmann::json StandinServer::control(const std::string& method, const std::string& path,
                                      const std::string& body) const {
    // rawExchange reads until the server closes, so the request asks for Connection: close; a
    // connection kept open would run into the read limit and throw.
    const std::string answer =
        rawExchange(port_, method + " /_standin/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto headEnd = answer.find("\r\n\r\n");
    // Only status 200 with a complete head is accepted; the exception carries the whole answer.
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos)
        throw std::runtime_error("stand-in control " + path + " failed: " + answer);
    return nlohmann::json::parse(answer.substr(headEnd + 4));
}

nlohmann::json StandinServer::journal() const { return control("GET", "journal"); }
nlohmann::json StandinServer::connections() const { return control("GET", "connections"); }
nlohmann::json StandinServer::sessions() const { return control("GET", "sessions"); }
// The answer is dropped, but control still throws unless it is a 200 with valid JSON.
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
            // Lead byte C2 or C3 gives the top two bits, the next byte the low six. For C3 A9: 3
            // shifted left by 6 is C0, joined with 29 gives the single byte E9. The increment
            // skips the second byte in the loop.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            throw std::runtime_error("journal text holds a character above U+00FF");
        }
    }
    return out;
}

}  // namespace quelvane
