// The proxy's server and page road as the program runs them, with the time limits on the game
// server shortened, so that end-to-end tests drive the faults those limits end without waiting
// minutes. Settings as for the program; on the command line the limits in milliseconds:
//     quelvane_short_limits CONNECT SILENCE ANSWER
// No game data update runs, and chat paths fail.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Limits.h"
#include "Platform.h"
#include "proxy.h"
#include "QuelvaneServer.h"

using namespace quelvane;

namespace {

Response noChat(const Uri&, const std::optional<FormParams>&, const RequestContext&) {
    throw std::runtime_error("no chat in this harness");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CONNECT_MS SILENCE_MS ANSWER_MS\n", argv[0]);
        return 2;
    }
    try {
        timeLimits.serverConnect = std::chrono::milliseconds(std::stoll(argv[1]));
        timeLimits.serverSilence = std::chrono::milliseconds(std::stoll(argv[2]));
        timeLimits.serverAnswer = std::chrono::milliseconds(std::stoll(argv[3]));
        const uint16_t port = static_cast<uint16_t>(std::stoi(lookupEnvVar("QUELVANE_PORT").value_or("18481")));
        platformMain([port] {
            runproxyserver(
                handlereq, noChat, [port] { return port; }, [] {});
        });
    } catch (const std::exception& e) {
        printLine("mainError: " + std::string(e.what()));
    }
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}
