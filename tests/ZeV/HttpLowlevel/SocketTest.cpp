#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quelvane
