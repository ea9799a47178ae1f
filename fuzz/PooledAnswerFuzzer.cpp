// The game server's answer on a session's pooled connection: a GET is written, then the answer
// is read from any bytes followed by the end of the stream.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "FedConnection.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"

using namespace quelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PreparedRequest prepared =
        makerequest("quelvane-fuzz", "PHPSESSID=fuzz", *Uri::parseAbsolute("http://127.0.0.1/main.php"), std::nullopt);
    fuzz::FedConnection fed(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        PooledResult result = pooledExchange(fed.stream(), prepared);
        if (result.body.size() > maxAnswerBody) std::abort();
    } catch (const std::runtime_error&) {
        // an answer the exchange refuses (UserError and std::system_error among them)
    }
    return 0;
}
