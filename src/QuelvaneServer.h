// The proxy server: the listening socket and its connection threads, the page and chat workers,
// the session table, the session registry and the databases served by threads of their own, and
// the answers the handlers build. What only the server's own files use is in the headers of
// src/QuelvaneServer/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cells.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// The HTML answers of the handlers.
Response makeHtmlResponse(std::string body, const Uri& uri, const HeaderPairs& headers);
Response makeHtmlResponseWithHeaders(std::string body, const Uri& uri, const HeaderPairs& headers);
Response makeRedirectResponse(std::string body, const Uri& uri, const HeaderPairs& headers);

// What a handler knows of a request besides its URI and form parameters.
struct RequestContext {
    ConnectionType connection;
    SessionDataType sessionData;
    std::shared_ptr<LogQueue> logQueue;
    std::shared_ptr<BlockingCell<std::vector<std::string>>> emptyListCell;
};

using RequestHandler =
    std::function<Response(const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context)>;

// Sets up every process-wide queue, cell, database and thread, then accepts connections for ever.
// `port` is asked for when the socket is about to be made, so a bad setting fails start-up there;
// `dataUpdate` runs once on the data-loading thread before connections are served.
[[noreturn]] void runproxyserver(const RequestHandler& pageHandler, const RequestHandler& chatHandler,
                                 const std::function<uint16_t()>& port, const std::function<void()>& dataUpdate);

}  // namespace quelvane
