// The end of a connected socket pair that a reader under test reads, while the other end sends
// the fuzzer's input and then ends its writing, as a browser or a game server that has said all
// would. What the socket buffers cannot hold at once is sent from a thread of its own.
#pragma once

#include <stdexcept>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include "ZeV/HttpLowlevel.h"

namespace quelvane::fuzz {

class FedConnection {
public:
    explicit FedConnection(std::string_view bytes) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        stream_ = Connection(Socket(ends[0]), "fuzz");
        peer_ = Socket(ends[1]);
        bytes.remove_prefix(sendSome(bytes, MSG_DONTWAIT));
        if (bytes.empty())
            ::shutdown(peer_.fd(), SHUT_WR);
        else
            writer_ = std::thread([this, bytes]() mutable {
                for (size_t sent; !bytes.empty() && (sent = sendSome(bytes, 0)) > 0;) bytes.remove_prefix(sent);
                ::shutdown(peer_.fd(), SHUT_WR);
            });
    }
    FedConnection(const FedConnection&) = delete;
    FedConnection& operator=(const FedConnection&) = delete;
    // The reader's end goes first, so a writer still sending finds it gone.
    ~FedConnection() {
        stream_.close();
        if (writer_.joinable()) writer_.join();
    }

    Connection& stream() { return stream_; }

private:
    size_t sendSome(std::string_view bytes, int flags) const {
        ssize_t sent = ::send(peer_.fd(), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
        return sent > 0 ? static_cast<size_t>(sent) : 0;
    }

    Connection stream_{Socket(), ""};
    Socket peer_;
    std::thread writer_;
};

}  // namespace quelvane::fuzz
