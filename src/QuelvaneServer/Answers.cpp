#include "QuelvaneServer.h"

namespace quelvane {

namespace {

// Never destroyed: connection threads may still answer while the process exits.
const HeaderPairs& standardHtmlHeaders() {
    static const auto& headers =
        *new const HeaderPairs{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
    return headers;
}

Response answer(int code, const std::string& body, HeaderPairs headers) {
    return Response{responseCode(code), "", std::move(headers), body};
}

HeaderPairs withStandardHeaders(HeaderPairs headers) {
    headers.insert(headers.end(), standardHtmlHeaders().begin(), standardHtmlHeaders().end());
    return headers;
}

Response plainTextAnswer(int code, const std::string& body) {
    return answer(code, body, {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

}  // namespace

Response makeHtmlResponse(const std::string& body, const Uri&, const HeaderPairs& headers) {
    return answer(200, body, withStandardHeaders(headers));
}

Response makeHtmlResponseWithHeaders(const std::string& body, const Uri&, const HeaderPairs& headers) {
    return answer(200, body, headers);
}

Response makeRedirectResponse(const std::string& body, const Uri&, const HeaderPairs& headers) {
    return answer(302, body, withStandardHeaders(headers));
}

Response makeErrorResponse(const std::string& errorText) { return plainTextAnswer(500, "Error:\n\n" + errorText); }

Response makeLoadingResponse() {
    return plainTextAnswer(503, "Error: Quelvane is still loading data files. Try again in a minute.");
}

}  // namespace quelvane
