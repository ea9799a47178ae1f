// The answers the server builds: HTML pages and redirects for the handlers, and the plain-text
// answers it writes itself.
#include "QuelvaneServer/Connections.h"

#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

// Never destroyed: connection threads may still answer while the process exits.
const HeaderPairs& standardHtmlHeaders() {
    // The first call builds the list and later calls share it; C++ lets only one thread run this
    // initialisation when several arrive together.
    static const NoDestructor<const HeaderPairs> headers(
        HeaderPairs{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
    return *headers;
}

Response answer(int code, std::string body, HeaderPairs headers) {
    return Response{responseCode(code), "", std::move(headers), std::move(body)};
}

// The standard pairs go after the caller's and replace nothing, so a caller that passes its own
// Content-Type ends up with two.
HeaderPairs withStandardHeaders(HeaderPairs headers) {
    headers.insert(headers.end(), standardHtmlHeaders().begin(), standardHtmlHeaders().end());
    return headers;
}

Response plainTextAnswer(int code, const std::string& body) {
    return answer(code, body, {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

}  // namespace

Response makeHtmlResponse(std::string body, const Uri&, const HeaderPairs& headers) {
    return answer(200, std::move(body), withStandardHeaders(headers));
}

// Unlike makeHtmlResponse, this adds no standard headers: the caller's list has to bring
// Content-Type and any caching rule itself.
Response makeHtmlResponseWithHeaders(std::string body, const Uri&, const HeaderPairs& headers) {
    return answer(200, std::move(body), headers);
}

// Nothing here adds a Location, so the target of the 302 must be among `headers`.
Response makeRedirectResponse(std::string body, const Uri&, const HeaderPairs& headers) {
    return answer(302, std::move(body), withStandardHeaders(headers));
}

Response makeErrorResponse(const std::string& errorText) { return plainTextAnswer(500, "Error:\n\n" + errorText); }

Response makeLoadingResponse() {
    return plainTextAnswer(503, "Error: Quelvane is still loading data files. Try again in a minute.");
}

// `why` lands in the middle of a sentence, so it is a clause without a capital or a full stop.
Response makeBusyResponse(const std::string& why) {
    return plainTextAnswer(503, "Error: Quelvane is busy: " + why + ". Try again in a moment.");
}

// Handlers can build the same answer for GET and HEAD, since the body is dropped only here.
Response answerFor(const Method& method, Response answer) {
    if (method.kind == Method::Head) answer.body.clear();
    return answer;
}

}  // namespace quelvane
