// A raw loopback connection for tests that send and check exact bytes, as a browser or a game
// server's client would.
#pragma once

#include <chrono>
#include <string>

#include "support/UniqueFd.h"

namespace quelvane {

// A blocking TCP connection to a loopback address.
class RawConnection {
public:
    explicit RawConnection(int port, const std::string& host = "127.0.0.1");
    // Whether all went: false once the peer has closed or reset the connection, whose answer so
    // far is still there to read.
    bool send(const std::string& bytes);
    // Ends the sending side, as a browser that has sent all does; the answer can still be read.
    void endSending();
    // Everything until the peer closes; a std::runtime_error when it has not closed within `limit`.
    std::string readUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Everything until the bytes read so far contain `marker`; a std::runtime_error when the
    // peer closes first or `limit` passes.
    std::string readUntil(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    // Appends what arrives before `deadline`; false once the peer has closed.
    bool readSome(std::string& into, std::chrono::steady_clock::time_point deadline);
    UniqueFd fd_;
};

// What an exchange does with its sending side once the bytes are sent.
enum class SendingSide { keptOpen, ended };

// Sends `bytes` on a new connection and gives everything answered until the server closes; a
// std::runtime_error when it has not closed within `limit`.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5),
                        SendingSide sendingSide = SendingSide::keptOpen, const std::string& host = "127.0.0.1");

}  // namespace quelvane
