// A request context on the stand-in game server, built as the page handler builds one: every
// fetch is the pooled page fetch over one connection manager with the session's cookie, pages
// are passed on unprocessed, and the status is asked of api.php directly.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/StandinServer.h"
#include "ZeV/Api.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Network.h"
#include "ZeV/Util.h"

namespace quelvane {

inline RefType standinRef(const StandinServer& server, const std::optional<std::string>& cookie) {
    const FetchParams params{cookie, "quelvane/2.21b-testing (linux)", mkuri(server.baseUrl()),
                             connmanager(server.baseUrl())};
    PageFetch fetch = [params](const RefType&, const Uri& uri, const std::optional<FormParams>& form) {
        return fetchPipeAlias(uri, form, params);
    };
    RefType ref;
    ref.pageFetch = fetch;
    ref.plainFetch = fetch;
    ref.processedFetch = [fetch](const RefType& self, const Uri& uri, const std::optional<FormParams>& form) {
        FetchResult result = fetch(self, uri, form);
        return ProcessedPage{result.pageText, result.finalUri, false};
    };
    ref.getStatus = [](const RefType& self) { return requestApiStatusInventory(self); };
    ref.connection.cookieHeader = cookie;
    ref.connection.userAgent = params.userAgent;
    ref.connection.serverUri = params.serverUri;
    ref.connection.serverConnection = params.connection;
    ref.stateCell = std::make_shared<StateCell>();
    return ref;
}

}  // namespace quelvane
