#include <cctype>
#include <stdexcept>

#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

// A request is sent at most this often while the server answers 417.
constexpr int maxTries = 3;

enum class Next { Continue, Done, Body, Retry, Invalid };

Next classify(const ResponseCode& digits, const Method& method) {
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

StreamError parseError(std::string text) { return StreamError{StreamError::Parse, std::move(text)}; }

using HeadReader = std::function<OrStreamError<ResponseHead>()>;
using BodyReader = std::function<OrStreamError<Response>(ResponseHead)>;

// The decision after each head, shared by both exchanges, which differ in how they read heads
// and bodies.
OrStreamError<Response> followAnswer(Connection& connection, OrStreamError<ResponseHead> head, const Request& request,
                                     const HeadReader& readNextHead, const BodyReader& readBody) {
    for (int tries = 1;;) {
        if (auto* failure = std::get_if<StreamError>(&head)) return *failure;
        ResponseHead& current = std::get<ResponseHead>(head);
        Next next = classify(current.code, request.method);
        if (next == Next::Retry && tries == maxTries)  // the last 417 stands as the answer
            next = request.method.kind == Method::Head ? Next::Done : Next::Body;
        switch (next) {
            case Next::Continue: head = readNextHead(); break;
            case Next::Retry:
                ++tries;
                writeRequest(connection, request);
                head = readNextHead();
                break;
            case Next::Done: return Response{current.code, std::move(current.reason), std::move(current.headers), {}};
            case Next::Body: return readBody(std::move(current));
            case Next::Invalid:
                return parseError("Invalid response: Response code " + codeText(current.code) + " not recognised");
        }
    }
}

std::string readServerChunkedBody(Connection& connection) {
    std::string body;
    for (;;) {
        uint64_t size = http::leadingHex(readServerLine(connection));
        if (size == 0) break;
        std::string chunk = connection.readBlock(size);
        if (chunk.size() < size) http::raiseShortBody("switchResponse", "inside a chunk");
        readServerLine(connection);
        body += chunk;
    }
    while (readServerLine(connection) != "\r\n") {
    }
    return body;
}

OrStreamError<Response> readPooledBody(Connection& connection, ResponseHead head) {
    std::string body;
    if (auto coding = findHeader(head.headers, "Transfer-Encoding")) {
        std::string word;
        for (char c : *coding)
            if (std::isalnum(static_cast<unsigned char>(c)))
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word != "chunked") return parseError("switchResponse Unknown Transfer-Encoding");
        body = readServerChunkedBody(connection);
    } else if (auto length = findHeader(head.headers, "Content-Length")) {
        std::optional<int64_t> size = maybeRead<int64_t>(*length);
        if (!size || *size < 0) return parseError("unrecognized content-length value " + *length);
        body = connection.readBlock(static_cast<uint64_t>(*size));
        if (body.size() < static_cast<uint64_t>(*size))
            http::raiseShortBody("switchResponse", "after " + std::to_string(body.size()) + " of " +
                                                       std::to_string(*size) + " body bytes");
    } else {
        printLine("WARNING! No content-length header!");
        body = connection.readToEnd();
    }
    return Response{head.code, std::move(head.reason), std::move(head.headers), std::move(body)};
}

// "Left ErrorClosed", "Left (ErrorParse \"...\")".
std::string failedResultText(const StreamError& failure) {
    bool hasText = failure.kind == StreamError::Parse || failure.kind == StreamError::Misc;
    return "Left " + (hasText ? "(" + failure.toString() + ")" : failure.toString());
}

std::pair<std::string, int> hostAndPort(const std::string& hostHeader) {
    size_t colon = hostHeader.rfind(':');
    size_t bracket = hostHeader.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) return {hostHeader, 80};
    std::optional<uint64_t> port = http::leadingNumber(hostHeader.substr(colon + 1));
    return {hostHeader.substr(0, colon), port ? static_cast<int>(*port) : 80};
}

}  // namespace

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
    request.headers.insert(request.headers.begin(), {"Host", host});
    request.uri.path = uri.path.empty() || uri.path[0] != '/' ? "/" + uri.path : uri.path;
    request.uri.query = uri.query;
    return {uri, std::move(request)};
}

std::string printRequestHead(const Request& request) {
    return request.method.word() + " " + request.uri.toString() + " HTTP/1.1\r\n" +
           http::printHeaderLines(request.headers) + "\r\n";
}

std::string readServerLine(Connection& connection) {
    std::string line = connection.readLine();
    if (line.empty()) throw IoUserError("readServerLine: end of file");
    if (line.back() == '\n') line.pop_back();
    return line + "\n";
}

std::vector<std::string> readHeadLines(Connection& connection) {
    std::vector<std::string> lines;
    do {
        lines.push_back(readServerLine(connection));
    } while (lines.back() != "\r\n");
    return lines;
}

OrStreamError<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
    if (lines.empty()) return StreamError{StreamError::Closed, {}};
    std::vector<std::string> words = http::splitWords(lines.front());
    if (words.size() < 2) return parseError("parseResponseHead Response status line parse failure: " + lines.front());
    ResponseHead head;
    head.code = {-1, -1, -1};
    const std::string& code = words[1];
    if (code.size() == 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
        std::isdigit(static_cast<unsigned char>(code[1])) && std::isdigit(static_cast<unsigned char>(code[2])))
        head.code = {code[0] - '0', code[1] - '0', code[2] - '0'};
    for (size_t i = 2; i < words.size(); ++i) head.reason += words[i] + " ";
    head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
    if (words[0] != "HTTP/1.1") head.headers.insert(head.headers.begin(), {"X-HTTP-Version", words[0]});
    return head;
}

OrStreamError<ResponseHead> readResponseHead(Connection& connection) {
    return parseResponseHead(readHeadLines(connection));
}

OrStreamError<Response> switchResponse(Connection& connection, OrStreamError<ResponseHead> head,
                                       const Request& request) {
    return followAnswer(
        connection, std::move(head), request, [&] { return readResponseHead(connection); },
        [&](ResponseHead current) { return readPooledBody(connection, std::move(current)); });
}

PooledResult pooledExchange(Connection& connection, const PreparedRequest& prepared) {
    writeRequest(connection, prepared.request);
    connection.setReadLimit(serverSilenceLimit());
    OrStreamError<Response> answer = switchResponse(connection, readResponseHead(connection), prepared.request);
    if (std::holds_alternative<StreamError>(answer))
        throw std::runtime_error("pooled exchange: the game server's answer for " + prepared.uri.toString() +
                                 " was not understood");
    Response& response = std::get<Response>(answer);
    return PooledResult{prepared.uri, response.body, headerPairs(response.headers), response.code, response};
}

OneShotResult simpleHTTP(const PreparedRequest& prepared, std::optional<std::chrono::milliseconds> timeLimit) {
    Request request = prepared.request;
    request.headers.insert(request.headers.begin(), {"Connection", "close"});
    std::optional<std::string> hostHeader = findHeader(request.headers, "Host");
    if (!hostHeader) throw std::runtime_error("simpleHTTP: request without a Host header");
    auto [host, port] = hostAndPort(*hostHeader);
    Connection connection = http::connectTo(host, port, timeLimit);
    writeRequest(connection, request);
    connection.setReadLimit(timeLimit.value_or(serverSilenceLimit()));

    auto readNextHead = [&] { return parseResponseHead(*http::readHead(connection, SIZE_MAX)); };
    auto readBody = [&](ResponseHead current) -> OrStreamError<Response> {
        OrStreamError<http::MessageBody> body =
            http::readMessageBody(connection, current.headers, http::BodyOf::OneShotAnswer);
        if (auto* failure = std::get_if<StreamError>(&body)) return *failure;
        auto& [bytes, added] = std::get<http::MessageBody>(body);
        current.headers.insert(current.headers.end(), added.begin(), added.end());
        return Response{current.code, std::move(current.reason), std::move(current.headers), std::move(bytes)};
    };
    OrStreamError<Response> answer = followAnswer(connection, readNextHead(), request, readNextHead, readBody);
    connection.close();

    if (auto* failure = std::get_if<StreamError>(&answer)) {
        for (auto& [name, value] : request.headers)
            if (name == "Cookie") value.clear();
        std::string failed = failedResultText(*failure);
        printLine("simpleHTTP: " + failed + " while downloading " + printRequestHead(request));
        throw IoUserError("simpleHTTP [" + failed + "]");
    }
    Response& response = std::get<Response>(answer);
    return OneShotResult{prepared.uri, std::move(response.body), headerPairs(response.headers), response.code};
}

PooledResult pipecall(const ConnectionManagerHandle& manager, const PreparedRequest& prepared) {
    auto reply = std::make_shared<BlockingCell<JobOutcome>>();
    manager->enqueue(
        Job{prepared.uri, prepared.request, [reply](JobOutcome outcome) { reply->put(std::move(outcome)); }});
    JobOutcome outcome = reply->take();
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    return std::get<PooledResult>(std::move(outcome));
}

}  // namespace quelvane
