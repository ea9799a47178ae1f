// The browser's request as the connection thread reads it: any bytes, then the end of the stream.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "FedConnection.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"

using namespace quelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FedConnection fed(std::string_view(reinterpret_cast<const char*>(data), size));
    OrStreamError<Request> received = receiveHTTP(fed.stream());
    if (const Request* request = std::get_if<Request>(&received)) {
        // The connection thread takes the target's text as a URI reference again.
        if (!Uri::parseReference(request->uri.toString())) std::abort();
        if (request->body.size() > maxRequestBody) std::abort();
    }
    return 0;
}
