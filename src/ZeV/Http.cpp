// Fetches over HTTP: a single request or one that follows redirects, with the session's cookie
// carried along, and plain downloads with their time limit.
#include "ZeV/Http.h"

#include <algorithm>
#include <stdexcept>

#include "Limits.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// Redirects followed for one fetch; one more fails it.
constexpr int maxRedirects = 10;

Uri absoluteUri(const Uri& page, const Uri& base) {
    Uri uri = page.relativeTo(base);
    if (uri.scheme.empty() || !uri.authority)
        throw std::runtime_error("page fetch: " + page.toString() + " cannot be resolved against " + base.toString());
    return uri;
}

bool sameServer(const Uri& uri, const Uri& base) {
    return uri.authority && base.authority && asciiLower(uri.scheme) == asciiLower(base.scheme) &&
           asciiLower(uri.authority->host) == asciiLower(base.authority->host) &&
           effectivePort(uri) == effectivePort(base);
}

// The session cookie goes only to the game server, on every hop of a chain, also on one that
// comes back to the game server from another host.
std::optional<std::string> cookieFor(const Uri& uri, const FetchParams& fetchParams) {
    return sameServer(uri, fetchParams.serverUri) ? fetchParams.cookie : std::nullopt;
}

// The cookie of the game server's first "Set-Cookie" (name and value, without attributes), else
// the old one; what another host sets is not the game's cookie.
std::optional<std::string> cookieAfter(const Uri& uri, const HeaderPairs& headers, const FetchParams& fetchParams,
                                       const std::string& exchange) {
    if (!sameServer(uri, fetchParams.serverUri)) return fetchParams.cookie;
    // The exact comparison is enough because parsed headers hold well-known names in their usual
    // capitalisation.
    for (const auto& [name, value] : headers) {
        if (name != "Set-Cookie") continue;
        // "sid=ab12; Path=/" gives "sid=ab12"; without a ";" find returns npos and substr keeps
        // the whole value.
        std::string set = value.substr(0, value.find(';'));
        printLine("set-cookie_" + exchange + ": " + set.substr(0, set.find('=')));  // never the value
        return set;
    }
    return fetchParams.cookie;
}

struct Redirect {
    Uri target;
    bool namesHost;    // absolute, or a network-path reference ("//host/path")
    FetchParams next;  // for the follow-up fetch
};

// Where a 3xx answer sends the fetch, and with which cookie.
Redirect redirectOf(const Uri& uri, const HeaderPairs& headers, int redirectsLeft, const FetchParams& fetchParams,
                    const std::optional<std::string>& cookie) {
    if (redirectsLeft <= 0)
        throw std::runtime_error("page fetch: more than " + std::to_string(maxRedirects) +
                                 " redirects, the last from " + uri.toString());
    std::optional<std::string> location = firstValue(headers, "Location");
    if (!location) throw std::runtime_error("page fetch: redirect without Location from " + uri.toString());
    Redirect redirect{{}, false, fetchParams};
    if (std::optional<Uri> absolute = Uri::parseAbsolute(*location)) {
        redirect.target = *absolute;
    } else if (std::optional<Uri> reference = Uri::parseReference(*location)) {
        redirect.target = *reference;
    } else {
        printLine("parseuriref fail: " + printValue(*location));
        std::string plussed = *location;
        std::replace(plussed.begin(), plussed.end(), ' ', '+');
        reference = Uri::parseReference(plussed);
        if (!reference) throw std::runtime_error("page fetch: unusable Location " + printValue(*location));
        redirect.target = *reference;
    }
    // Resolved against the game server's URI, a reference that names a host still leads there.
    redirect.namesHost = redirect.target.authority.has_value();
    redirect.next.cookie = cookie;
    return redirect;
}

// The answer's pairs of these names, in their order, in front of `result`'s headers.
FetchResult withPairsFirst(FetchResult result, const HeaderPairs& answer, bool withLocation) {
    HeaderPairs pairs;
    for (const auto& pair : answer)
        if (pair.first == "Set-Cookie" || (withLocation && pair.first == "Location")) pairs.push_back(pair);
    // Each level puts its own pairs before those of the later hops, so the result is in order of
    // arrival: a first redirect setting a=1 and a second setting b=2 give a=1, b=2, then the last
    // answer's headers.
    result.headers.insert(result.headers.begin(), pairs.begin(), pairs.end());
    return result;
}

FetchResult single(const Uri& page, const std::optional<FormParams>& params, const FetchParams& fetchParams,
                   bool noRedirect, int redirectsLeft) {
    const Uri uri = absoluteUri(page, fetchParams.serverUri);
    OneShotResult answer = simpleHTTP(makerequest(fetchParams.userAgent, cookieFor(uri, fetchParams), uri, params),
                                      std::nullopt, fetchParams.deadline);
    const std::optional<std::string> cookie = cookieAfter(uri, answer.headers, fetchParams, "single");
    if (noRedirect || answer.code[0] != 3) return FetchResult{std::move(answer.body), uri, std::move(answer.headers)};
    const Redirect redirect = redirectOf(uri, answer.headers, redirectsLeft, fetchParams, cookie);
    return withPairsFirst(single(redirect.target, std::nullopt, redirect.next, false, redirectsLeft - 1),
                          answer.headers, false);
}

FetchResult pipe(const Uri& page, const std::optional<FormParams>& params, const FetchParams& fetchParams,
                 int redirectsLeft) {
    const Uri uri = absoluteUri(page, fetchParams.serverUri);
    PooledResult answer =
        pipecall(fetchParams.connection, makerequest(fetchParams.userAgent, cookieFor(uri, fetchParams), uri, params),
                 fetchParams.deadline);
    const std::optional<std::string> cookie = cookieAfter(uri, answer.headers, fetchParams, "pipe");
    if (answer.code[0] != 3) return FetchResult{std::move(answer.body), uri, std::move(answer.headers)};
    const Redirect redirect = redirectOf(uri, answer.headers, redirectsLeft, fetchParams, cookie);
    if (redirect.namesHost) return single(redirect.target, std::nullopt, redirect.next, false, redirectsLeft - 1);
    return withPairsFirst(pipe(redirect.target, std::nullopt, redirect.next, redirectsLeft - 1), answer.headers, true);
}

// The parameters of a fetch that starts now: it ends, with all its redirects, within the answer
// limit.
FetchParams startingNow(FetchParams fetchParams) {
    fetchParams.deadline = earlier(
        fetchParams.deadline, deadlineAfter(timeLimits.serverAnswer.load(), "page fetch: the page with its redirects"));
    return fetchParams;
}

}  // namespace

std::string fetchurl(const Uri& uri) {
    return simpleHTTP(makerequest(clientNameVersion(), std::nullopt, uri, std::nullopt), timeLimits.download.load())
        .body;
}

FetchResult fetchsingle(const Uri& page, const std::optional<FormParams>& params, const FetchParams& fetchParams,
                        bool noRedirect) {
    return single(page, params, startingNow(fetchParams), noRedirect, maxRedirects);
}

FetchResult fetchpipe(const Uri& page, const std::optional<FormParams>& params, const FetchParams& fetchParams) {
    return pipe(page, params, startingNow(fetchParams), maxRedirects);
}

}  // namespace quelvane
