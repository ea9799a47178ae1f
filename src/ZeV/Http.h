// Page fetches from the game server: the request with the session's cookie, sent over the
// session's connection manager (fetchpipe) or on a one-shot connection (fetchsingle), with
// redirects followed and the cookie a redirect answer sets carried along the chain; and plain
// downloads (fetchurl) for the game data update.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ZeV/UtilTypes.h"

namespace quelvane {

struct FetchParams {
    std::optional<std::string> cookie;  // the whole Cookie header value; absent: no header
    std::string userAgent;
    Uri serverUri;                       // relative page URIs are resolved against it
    ConnectionManagerHandle connection;  // used by fetchpipe only
    std::optional<Deadline> deadline{};  // when the fetch must end at the latest
};

// The body of a GET of an absolute URI, whatever its status; redirects are not followed. Running
// over timeLimits.download raises std::system_error with std::errc::timed_out.
std::string fetchurl(const Uri& uri);

// Form parameters make the request a POST, their absence a GET; a redirect is followed by a GET,
// at most 10 of them for one fetch. The fetch with all its redirects ends within
// timeLimits.serverAnswer of its start, and by the deadline of its FetchParams; later raises
// std::system_error with std::errc::timed_out.
// The cookie goes to every request of the chain (the first and each redirect's) that has the
// scheme, host (in any letter case) and port of the server base URI, and to no other; the first
// "Set-Cookie" of a game-server answer replaces it for the rest of the chain, also across hops
// to other hosts. A relative Location is resolved against the server base URI; one that names a
// host ("//host:port/path") is a reference to another host, as an absolute one is.
//
// On a one-shot connection; `noRedirect` gives a 3xx answer back as it is. The result's headers
// are the redirect answers' "Set-Cookie" pairs, then the last answer's headers.
FetchResult fetchsingle(const Uri& page, const std::optional<FormParams>& params, const FetchParams& fetchParams,
                        bool noRedirect);
// Over the connection manager. A redirect to an absolute Location, or one that names a host, goes
// on with fetchsingle, whose result is the whole result; one to a relative Location stays on the
// manager and puts the answer's "Location" and "Set-Cookie" pairs in front of the headers.
FetchResult fetchpipe(const Uri& page, const std::optional<FormParams>& params, const FetchParams& fetchParams);

}  // namespace quelvane
