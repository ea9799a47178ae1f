/*
 * Fetches pages through the functions that the request itself carries and turns a path into page
 * text or an exception. Processed pages come back with their final URI for the caller to judge,
 * while the raw variants pass through checked, which returns the text only if the final path is
 * the one asked for. Raw GETs differ only in the fetch they are given; a raw POST takes the
 * processed road first and is checked afterwards.
 */
#include "ZeV/Network.h"

#include <optional>

#include "ZeV/Util.h"

namespace quelvane {

namespace {

std::pair<std::string, Uri> processed(const std::string& path, const std::optional<FormParams>& params,
                                      const RefType& ref) {
    // Absent parameters come from getPage and present ones from postPage; this is all that
    // separates the two.
    ProcessedPage page = ref.processedFetch(ref, mkuri(path), params);
    if (page.failed) return {"<pre>" + page.pageText + "</pre>", std::move(page.finalUri)};
    return {std::move(page.pageText), std::move(page.finalUri)};
}

// The page text when the final path is the requested one; otherwise the line and the exception.
// `loginPagesMeanLoggedOut` is set for GETs, whose sending on to the login or maintenance page
// means the session is not logged in.
std::string checked(const std::string& path, std::string text, const Uri& finalUri, const std::string& doing,
                    bool loginPagesMeanLoggedOut) {
    // This comparison comes before the login test, so asking for "/login.php" itself and getting
    // it is a success. mkuri splits the query off: "/a.php?x=1" is compared as "/a.php".
    if (finalUri.path == mkuri(path).path) return text;
    if (loginPagesMeanLoggedOut && (finalUri.path == "/login.php" || finalUri.path == "/maint.php"))
        throw NotLoggedInException();
    // uriForLog empties the values of password parameters before the address reaches standard
    // output.
    printLine("got uri: " + uriForLog(finalUri).toString() + " when " + doing + " " + path);
    throw UrlMismatchException(path, finalUri);
}

std::string rawGet(const PageFetch& fetch, const std::string& path, const RefType& ref) {
    FetchResult result = fetch(ref, mkuri(path), std::nullopt);
    return checked(path, std::move(result.pageText), result.finalUri, "raw-getting", true);
}

}  // namespace

FetchResult postLogin(const Uri& loginUri, const FormParams& params, const ConnectionType& connection) {
    printLine("posting login!");
    FetchResult result = fetchsingle(
        loginUri, params, FetchParams{std::nullopt, connection.userAgent, connection.serverUri, nullptr}, false);
    // erase_if keeps the order of what remains, so several "Set-Cookie" pairs all survive in
    // sequence. The names are compared with their case, which relies on them arriving in exactly
    // this capitalisation.
    std::erase_if(result.headers,
                  [](const auto& pair) { return pair.first != "Set-Cookie" && pair.first != "Location"; });
    return result;
}

std::pair<std::string, Uri> getPage(const std::string& path, const RefType& ref) {
    return processed(path, std::nullopt, ref);
}

std::pair<std::string, Uri> postPage(const std::string& path, const FormParams& params, const RefType& ref) {
    return processed(path, params, ref);
}

std::string rawGetPage(const std::string& path, const RefType& ref) { return rawGet(ref.pageFetch, path, ref); }

std::string rawGetPageAlt(const std::string& path, const RefType& ref) { return rawGet(ref.plainFetch, path, ref); }

// The text is the processed page, unlike that of the raw GETs: a page whose processing failed
// still arrives wrapped in "<pre>" and is returned if its path matches.
std::string rawPostPage(const std::string& path, const FormParams& params, const RefType& ref) {
    auto [text, finalUri] = postPage(path, params, ref);
    return checked(path, std::move(text), finalUri, "posting", false);
}

}  // namespace quelvane
