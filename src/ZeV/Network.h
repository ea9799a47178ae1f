// Game pages by path: processed pages through the request's page road, raw pages whose final
// location is checked against the path asked for.
#pragma once

#include <string>
#include <utility>

#include "ZeV/UtilTypes.h"

namespace quelvane {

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
