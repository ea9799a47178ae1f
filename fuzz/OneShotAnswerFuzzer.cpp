// The answer of a one-shot exchange (the login relay, redirects, downloads): a server on
// loopback answers each connection with the fuzzer's input and ends its writing.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"

using namespace quelvane;

namespace {

class AnsweringServer {
public:
    AnsweringServer() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(listener_.fd(), any, length) != 0 || ::listen(listener_.fd(), 16) != 0 ||
            ::getsockname(listener_.fd(), any, &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/login.php";
        std::thread([this] { serve(); }).detach();
    }

    const std::string& url() const { return url_; }
    void answerWith(std::string bytes) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(bytes);
    }

private:
    void serve() {
        for (;;) {
            Socket client(::accept(listener_.fd(), nullptr, nullptr));
            if (!client.isOpen()) continue;
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                answer = answer_;
            }
            std::string_view rest = answer;
            for (ssize_t sent;
                 !rest.empty() && (sent = ::send(client.fd(), rest.data(), rest.size(), MSG_NOSIGNAL)) > 0;)
                rest.remove_prefix(static_cast<size_t>(sent));
            ::shutdown(client.fd(), SHUT_WR);
            // Until the client has read all and closed, so that its unread request cannot reset
            // the answer.
            char drain[4096];
            while (::recv(client.fd(), drain, sizeof drain, 0) > 0) {
            }
        }
    }

    Socket listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::string url_;
    std::mutex mutex_;
    std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AnsweringServer& server = *new AnsweringServer;
    static const PreparedRequest prepared =
        makerequest("quelvane-fuzz", "PHPSESSID=fuzz", *Uri::parseAbsolute(server.url()), FormParams{{"a", "1"}});
    server.answerWith(std::string(reinterpret_cast<const char*>(data), size));
    try {
        OneShotResult result = simpleHTTP(prepared, std::chrono::seconds(10));
        if (result.body.size() > maxAnswerBody) std::abort();
    } catch (const std::runtime_error&) {
        // an answer the exchange refuses (UserError and std::system_error among them)
    }
    return 0;
}
