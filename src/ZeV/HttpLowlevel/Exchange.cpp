// Exchanges with the game server: building a request, reading the answer head and body
// (interim answers skipped, a 417 retried), on a pooled connection or a fresh one.
#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

#include "Limits.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

// A request is sent at most this often while the server answers 417.
constexpr int maxTries = 3;
// Interim answers taken before the answer; a server that sends them without end fails instead.
constexpr int maxInterim = 16;

// What followAnswer does after a head: read another one, answer without a body, read the body,
// send the request again, or report the code as not recognised.
enum class Next { Continue, Done, Body, Retry, Invalid };

// The order of the tests matters: 101 must come before the other 1xx codes, and 417 before the
// general 2xx to 5xx range. A 404 gives Body for a GET but Done for a HEAD, whose answer has no
// body; 600 gives Invalid.
Next classify(const ResponseCode& digits, const Method& method) {
    // parseResponseHead leaves -1 in the digits when the status code is not three digits.
    if (digits[0] < 0) return Next::Invalid;
    int code = digits[0] * 100 + digits[1] * 10 + digits[2];
    if (code == 101) return Next::Done;
    if (digits[0] == 1) return Next::Continue;
    if (code == 204 || code == 205 || code == 304 || code == 305) return Next::Done;
    if (code == 417) return Next::Retry;
    if (digits[0] >= 2 && digits[0] <= 5) return method.kind == Method::Head ? Next::Done : Next::Body;
    return Next::Invalid;
}

void writeRequest(Connection& connection, const Request& request) {
    connection.write(printRequestHead(request));
    connection.write(request.body);
}

using HeadReader = std::function<OrStreamError<ResponseHead>()>;
using BodyReader = std::function<OrStreamError<Response>(ResponseHead)>;

// The decision after each head, shared by both exchanges, which differ in how they read heads
// and bodies; `reader` names their failures.
OrStreamError<Response> followAnswer(Connection& connection, OrStreamError<ResponseHead> head, const Request& request,
                                     const std::string& reader, const HeadReader& readNextHead,
                                     const BodyReader& readBody) {
    for (int tries = 1, interim = 0;;) {
        if (auto* failure = std::get_if<StreamError>(&head)) return *failure;
        ResponseHead& current = std::get<ResponseHead>(head);
        Next next = classify(current.code, request.method);
        if (next == Next::Retry && tries == maxTries)  // the last 417 stands as the answer
            next = request.method.kind == Method::Head ? Next::Done : Next::Body;
        switch (next) {
            case Next::Continue:
                if (++interim > maxInterim)
                    throw IoUserError(reader + ": more than " + std::to_string(maxInterim) + " interim (1xx) answers");
                head = readNextHead();
                break;
            case Next::Retry:
                ++tries;
                writeRequest(connection, request);
                head = readNextHead();
                break;
            case Next::Done: return Response{current.code, std::move(current.reason), std::move(current.headers), {}};
            case Next::Body: return readBody(std::move(current));
            case Next::Invalid:
                return http::parseError("Invalid response: Response code " + codeText(current.code) +
                                        " not recognised");
        }
    }
}

OrStreamError<Response> readPooledBody(Connection& connection, ResponseHead head, uint64_t limit) {
    std::string body;
    if (auto coding = firstValue(head.headers, "Transfer-Encoding")) {
        std::string word;
        for (char c : *coding)
            if (std::isalnum(static_cast<unsigned char>(c))) word += c;
        if (asciiLower(word) != "chunked") return http::parseError("switchResponse Unknown Transfer-Encoding");
        // The pooled answer keeps the headers as the server sent them.
        body = http::readChunkedBody(connection, "switchResponse", limit).body;
    } else if (auto length = firstValue(head.headers, "Content-Length")) {
        std::optional<int64_t> size = maybeRead<int64_t>(*length);
        if (!size || *size < 0) return http::parseError("unrecognized content-length value " + *length);
        if (static_cast<uint64_t>(*size) > limit) http::raiseOverLimit("switchResponse", "a body", limit);
        body = connection.readBlock(static_cast<uint64_t>(*size));
        if (body.size() < static_cast<uint64_t>(*size))
            http::raiseShortBody("switchResponse", "after " + std::to_string(body.size()) + " of " +
                                                       std::to_string(*size) + " body bytes");
    } else {
        printLine("WARNING! No content-length header!");
        body = connection.readBlock(limit + 1);
        if (body.size() > limit) http::raiseOverLimit("switchResponse", "a body", limit);
    }
    return Response{head.code, std::move(head.reason), std::move(head.headers), std::move(body)};
}

// Writes the request, then reads what `readAnswer` reads: the request within the deadline, the
// answer also within the answer limit from the request's writing, and each byte within the
// silence limit.
OrStreamError<Response> exchange(Connection& connection, const Request& request,
                                 std::optional<std::chrono::milliseconds> silenceLimit,
                                 const std::optional<Deadline>& deadline,
                                 const std::function<OrStreamError<Response>()>& readAnswer) {
    connection.setReadLimit(silenceLimit.value_or(timeLimits.serverSilence.load()));
    connection.setDeadline(deadline);
    writeRequest(connection, request);
    connection.setDeadline(
        earlier(deadline, deadlineAfter(timeLimits.serverAnswer.load(), "the game server's answer")));
    return readAnswer();
}

// One line without its line feed, then "\n"; the end of the stream, or a line of more than
// 64 KiB, raises an I/O error.
std::string readServerLine(Connection& connection) {
    std::string line = http::readBoundedLine(connection, "readServerLine");
    // A blank line still holds its line feed, so an empty string can only mean the end of the
    // stream.
    if (line.empty()) throw IoUserError("readServerLine: end of file");
    if (line.back() == '\n') line.pop_back();
    return line + "\n";
}

// Lines up to and including the first one that is exactly "\r\n".
std::vector<std::string> readHeadLines(Connection& connection) {
    std::vector<std::string> lines;
    size_t total = 0;
    do {
        lines.push_back(readServerLine(connection));
        // readServerLine bounds one line; this bounds their sum, so that many short lines cannot
        // grow the head without end.
        if ((total += lines.back().size()) > maxHeadBytes)
            http::raiseOverLimit("readHeadLines", "the answer head", maxHeadBytes);
    } while (lines.back() != "\r\n");
    return lines;
}

// The time a one-shot connection may take to open: its own limit, and no later than the deadline.
std::chrono::milliseconds connectLimit(std::optional<std::chrono::milliseconds> timeLimit,
                                       const std::optional<Deadline>& deadline) {
    const std::chrono::milliseconds limit = timeLimit.value_or(timeLimits.serverConnect.load());
    if (!deadline) return limit;
    http::checkDeadline(deadline);
    return std::min(limit,
                    std::chrono::ceil<std::chrono::milliseconds>(deadline->at - std::chrono::steady_clock::now()));
}

// "Left ErrorClosed", "Left (ErrorParse \"...\")".
std::string failedResultText(const StreamError& failure) {
    bool hasText = failure.kind == StreamError::Parse || failure.kind == StreamError::Misc;
    return "Left " + (hasText ? "(" + failure.toString() + ")" : failure.toString());
}

}  // namespace

uint64_t answerBodyLimit(const Request& request) {
    return request.uri.path == "/api.php" ? maxApiAnswerBody : maxAnswerBody;
}

// The presence of params alone selects POST, so an empty form is still posted, with its own
// Content-Length.
PreparedRequest makerequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                            const std::optional<FormParams>& params) {
    Request request;
    request.headers.emplace_back("User-Agent", userAgent);
    if (cookie) request.headers.emplace_back("Cookie", *cookie);
    request.method.kind = params ? Method::Post : Method::Get;
    if (params) {
        request.body = formEncode(*params);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    }
    std::string host = uri.authority ? uri.authority->host + uri.authority->port : std::string();
    // Inserted at the front, so Host is the first header; its value is empty when the URI has no
    // authority.
    request.headers.insert(request.headers.begin(), {"Host", host});
    // The request line needs a path with a leading slash: "" becomes "/" and "a/b" becomes "/a/b".
    // Scheme and host are left out here and stay in the full URI that is returned alongside.
    request.uri.path = uri.path.empty() || uri.path[0] != '/' ? "/" + uri.path : uri.path;
    request.uri.query = uri.query;
    return {uri, std::move(request)};
}

std::string printRequestHead(const Request& request) {
    return request.method.word() + " " + request.uri.toString() + " HTTP/1.1\r\n" +
           http::printHeaderLines(request.headers) + "\r\n";
}

// Takes the version, the code and the reason from the first line and headers from the rest.
// "HTTP/1.1 200 OK" gives the digits 2, 0, 0 and the reason "OK " with a trailing space. No lines
// at all count as a closed connection.
OrStreamError<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
    if (lines.empty()) return StreamError{StreamError::Closed, {}};
    std::vector<std::string> words = http::splitWords(lines.front());
    if (words.size() < 2)
        return http::parseError("parseResponseHead Response status line parse failure: " + lines.front());
    ResponseHead head;
    // Stays in place for a code of another shape, such as "20" or "2x0". The head is still
    // returned, and classify rejects it later.
    head.code = {-1, -1, -1};
    const std::string& code = words[1];
    if (code.size() == 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
        std::isdigit(static_cast<unsigned char>(code[1])) && std::isdigit(static_cast<unsigned char>(code[2])))
        head.code = {code[0] - '0', code[1] - '0', code[2] - '0'};
    for (size_t i = 2; i < words.size(); ++i) head.reason += words[i] + " ";
    // An answer in another version gets an X-HTTP-Version header in front, for example with the
    // value HTTP/1.0.
    head.headers =
        http::addVersionHeader({words[0]}, parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end())));
    return head;
}

OrStreamError<ResponseHead> readResponseHead(Connection& connection) {
    return parseResponseHead(readHeadLines(connection));
}

OrStreamError<Response> switchResponse(Connection& connection, OrStreamError<ResponseHead> head,
                                       const Request& request) {
    return followAnswer(
        connection, std::move(head), request, "switchResponse", [&] { return readResponseHead(connection); },
        [&](ResponseHead current) { return readPooledBody(connection, std::move(current), answerBodyLimit(request)); });
}

PooledResult pooledExchange(Connection& connection, const PreparedRequest& prepared,
                            const std::optional<Deadline>& deadline) {
    OrStreamError<Response> answer = exchange(connection, prepared.request, std::nullopt, deadline, [&] {
        return switchResponse(connection, readResponseHead(connection), prepared.request);
    });
    if (std::holds_alternative<StreamError>(answer))
        throw std::runtime_error("pooled exchange: the game server's answer for " + prepared.uri.toString() +
                                 " was not understood");
    Response& response = std::get<Response>(answer);
    // The result holds the body twice, as its text and in the answer record: one copy, and the
    // record itself moves in (a braced list is evaluated in order).
    return PooledResult{prepared.uri, response.body, http::headerPairs(response.headers), response.code,
                        std::move(response)};
}

OneShotResult simpleHTTP(const PreparedRequest& prepared, std::optional<std::chrono::milliseconds> timeLimit,
                         const std::optional<Deadline>& deadline) {
    Request request = prepared.request;
    request.headers.insert(request.headers.begin(), {"Connection", "close"});
    Connection connection = http::connectTo(prepared.uri, connectLimit(timeLimit, deadline));

    auto readNextHead = [&] {
        std::optional<http::HeadLines> head = http::readHead(connection);
        if (!head) http::raiseOverLimit("sendHTTP", "the answer head", maxHeadBytes);
        return parseResponseHead(head->lines);
    };
    auto readBody = [&](ResponseHead current) -> OrStreamError<Response> {
        OrStreamError<http::MessageBody> body =
            http::readMessageBody(connection, current.headers, http::BodyOf::OneShotAnswer, answerBodyLimit(request));
        if (auto* failure = std::get_if<StreamError>(&body)) return *failure;
        auto& [bytes, added] = std::get<http::MessageBody>(body);
        current.headers.insert(current.headers.end(), added.begin(), added.end());
        return Response{current.code, std::move(current.reason), std::move(current.headers), std::move(bytes)};
    };
    OrStreamError<Response> answer = exchange(connection, request, timeLimit, deadline, [&] {
        return followAnswer(connection, readNextHead(), request, "sendHTTP", readNextHead, readBody);
    });
    connection.close();

    if (auto* failure = std::get_if<StreamError>(&answer)) {
        for (auto& [name, value] : request.headers)
            if (name == "Cookie") value.clear();
        std::string failed = failedResultText(*failure);
        printLine("simpleHTTP: " + failed + " while downloading " + printRequestHead(request));
        throw IoUserError("simpleHTTP [" + failed + "]");
    }
    Response& response = std::get<Response>(answer);
    return OneShotResult{prepared.uri, std::move(response.body), http::headerPairs(response.headers), response.code};
}

}  // namespace quelvane
