#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Loopback.h"
#include "ZeV/HttpLowlevel.h"

namespace quelvane {
namespace {

// A process out of descriptors is told so: a failed protocol lookup would send its player
// looking for a broken /etc/protocols.
TEST(NewTcpSocket, OutOfDescriptorsTheFailureIsTheRealOne) {
    newtcpsocket();  // the protocol is looked up while descriptors are there
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        try {
            newtcpsocket();
            ::_exit(2);
        } catch (const std::system_error& e) {
            ::_exit(e.code().value() == EMFILE ? 0 : 3);
        } catch (const std::exception&) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: made a socket, 3: another error, 4: not a system error";
}

bool sendsAtOnce(int fd) {
    int on = 0;
    socklen_t length = sizeof on;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// A head and a body written one after the other leave together, also on a connection accepted
// from a listening socket: nothing waits for the peer's delayed acknowledgement.
TEST(NewTcpSocket, SendsWithoutWaitingForAcknowledgements) {
    Socket listening = newtcpsocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(listening.fd(), raw, sizeof address), 0);
    ASSERT_EQ(::listen(listening.fd(), 1), 0);
    ASSERT_EQ(::getsockname(listening.fd(), raw, &length), 0);
    Socket client = newtcpsocket();
    ASSERT_EQ(::connect(client.fd(), raw, sizeof address), 0);
    Socket accepted(::accept(listening.fd(), nullptr, nullptr));
    ASSERT_TRUE(accepted.isOpen());
    EXPECT_TRUE(sendsAtOnce(client.fd()));
    EXPECT_TRUE(sendsAtOnce(accepted.fd()));
}

// A peer that keeps bytes coming never makes the reader wait, so the deadline is checked at
// every read and write, not only when a wait runs out.
TEST(ConnectionDeadline, EndsReadsAndWritesWhateverHasArrived) {
    using Step = std::function<void(Connection&)>;
    for (const auto& [name, step] : std::vector<std::pair<std::string, Step>>{
             {"a line", [](Connection& stream) { stream.readLine(); }},
             {"a block", [](Connection& stream) { stream.readBlock(4); }},
             {"a write", [](Connection& stream) { stream.write("request"); }},
         }) {
        for (bool come : {false, true}) {
            SCOPED_TRACE(name + (come ? " past the deadline" : " before it"));
            auto [peer, stream] = loopback::tcpPair();
            ASSERT_TRUE(loopback::sendAll(peer.fd(), "line\nmore"));
            ASSERT_TRUE(stream.waitForInput());
            const auto now = std::chrono::steady_clock::now();
            stream.setDeadline(Deadline{come ? now : now + std::chrono::minutes(1), "the test's reads"});
            try {
                step(stream);
                EXPECT_FALSE(come);
            } catch (const std::system_error& e) {
                EXPECT_TRUE(come);
                EXPECT_EQ(e.code(), std::errc::timed_out);
                EXPECT_EQ(std::string(e.what()).rfind("the test's reads", 0), 0u) << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace quelvane
