// Game pages by path: processed pages through the request's page road, raw pages whose final
// location is checked against the path asked for; and the login relay.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ZeV/Http.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// Prints "posting login!" and posts the login form on a one-shot connection without a cookie,
// following redirects; of the headers only the "Set-Cookie" and "Location" pairs are kept, in
// their order. Uses the connection's User-Agent and server base URI.
FetchResult postLogin(const Uri& loginUri, const FormParams& params, const ConnectionType& connection);

// The page pipeline's pooled fetch.
inline FetchResult fetchPipeAlias(const Uri& page, const std::optional<FormParams>& params,
                                  const FetchParams& fetchParams) {
    return fetchpipe(page, params, fetchParams);
}

// A page as the browser is to get it, with its final URI. A page on which process-page.lua
// failed comes wrapped in "<pre>" and "</pre>", so the browser shows its markup as text.
std::pair<std::string, Uri> getPage(const std::string& path, const RefType& ref);
std::pair<std::string, Uri> postPage(const std::string& path, const FormParams& params, const RefType& ref);

// The page text of a GET through the page road's fetch (rawGetPage) or the plain fetch
// (rawGetPageAlt). A final path other than the requested one raises NotLoggedInException for
// "/login.php" and "/maint.php", else prints "got uri: " and raises UrlMismatchException. Only
// the paths are compared, never the queries.
std::string rawGetPage(const std::string& path, const RefType& ref);
std::string rawGetPageAlt(const std::string& path, const RefType& ref);
// postPage, checked the same way, except that every other final path is a mismatch.
std::string rawPostPage(const std::string& path, const FormParams& params, const RefType& ref);

}  // namespace quelvane
