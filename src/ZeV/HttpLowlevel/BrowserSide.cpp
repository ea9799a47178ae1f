// The browser side of HTTP: reading a request (head, then body by length or chunks) within its
// limits, and writing the answer.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "Limits.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// Lines keep their line ends, so an empty string is not a blank line: it means that the stream has
// ended.
bool isBlankLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The game's forms name fields with a trailing "[]", which is no valid URI character.
std::string escapeBrackets(const std::string& target) {
    // Without this the reference parser would refuse such a target; "/a?x[]=1" becomes
    // "/a?x%5B%5D=1".
    std::string escaped;
    for (char c : target) {
        if (c == '[')
            escaped += "%5B";
        else if (c == ']')
            escaped += "%5D";
        else
            escaped += c;
    }
    return escaped;
}

// The casts matter: std::isspace is undefined for negative values, which a plain char can have for
// bytes above 127.
std::string trimmedLower(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return asciiLower(text);
}

// The name that error messages give as the place of the failure.
const char* readerOf(http::BodyOf of) { return of == http::BodyOf::BrowserRequest ? "receiveHTTP" : "sendHTTP"; }

// A browser's body of `size` bytes (at most 8 MiB, its room among the bodies held given before it
// is read), in storage made whole at once: grown piece by piece, it would leave the smaller
// pieces in the heap of the connection's thread, one such heap for each browser at once.
std::string readWholeBody(Connection& stream, uint64_t size) {
    std::string body;
    body.reserve(size);
    stream.readInto(body, size);  // straight from the connection's buffer
    return body;
}

// The line end after a chunk's data, read byte by byte so that other bytes are not taken for it.
void readChunkEnd(Connection& stream, const std::string& reader) {
    // The line end after the data is CRLF: anything else means the sizes do not frame the data.
    std::string end = stream.readBlock(1);
    if (end == "\r") end += stream.readBlock(1);
    if (end == "\r\n") return;
    if (end.empty() || end == "\r") http::raiseShortBody(reader, "after a chunk");
    throw IoUserError(reader + ": chunk data not followed by CRLF");
}

}  // namespace

namespace http {

MessageBody readChunkedBody(Connection& stream, const std::string& reader, uint64_t limit) {
    std::string body;
    for (;;) {
        std::string sizeLine = readBoundedLine(stream, reader);
        if (!sizeLine.ends_with('\n')) raiseShortBody(reader, "inside a chunked body");
        std::optional<uint64_t> size = chunkSize(sizeLine);
        if (!size)
            throw IoUserError(reader + ": a chunk-size line that is no hexadecimal size: " + printValue(sizeLine));
        if (*size == 0) break;
        if (*size > limit - body.size()) raiseOverLimit(reader, "a chunked body", limit);
        std::string chunk = stream.readBlock(*size);
        if (chunk.size() < *size) raiseShortBody(reader, "inside a chunk");
        readChunkEnd(stream, reader);
        body += chunk;
    }
    std::vector<std::string> trailerLines;
    size_t trailerBytes = 0;
    for (std::string line = readBoundedLine(stream, reader); !line.empty(); line = readBoundedLine(stream, reader)) {
        trailerBytes += line.size();
        if (trailerBytes > maxHeadBytes) raiseOverLimit(reader, "the trailers", maxHeadBytes);
        trailerLines.push_back(line);
        if (isBlankLine(line)) break;
    }
    Headers added{{"Content-Length", std::to_string(body.size())}};
    for (auto& trailer : parseHeaderLines(trailerLines)) added.push_back(std::move(trailer));
    return {std::move(body), std::move(added)};
}

// Gives nothing for a head over the limit. When the stream ends early, the lines so far are
// returned without being marked complete, and the caller decides what that means.
std::optional<HeadLines> readHead(Connection& stream) {
    HeadLines head;
    size_t total = 0;
    for (;;) {
        // Asks for one byte more than is left, so a head that is too long can be told from one
        // that just fits: after 65,000 bytes up to 537 are read, and a full 537 make 65,537, one
        // over the limit.
        std::string line = stream.readLine(maxHeadBytes - total + 1);
        total += line.size();
        if (total > maxHeadBytes) return std::nullopt;
        if (line.empty()) return head;
        // Skipped blank lines have already been added to the total, so a stream of nothing else
        // also ends at the limit.
        if (head.lines.empty() && isBlankLine(line)) continue;
        head.lines.push_back(std::move(line));
        if (isBlankLine(head.lines.back())) {
            head.complete = true;
            return head;
        }
    }
}

OrStreamError<MessageBody> readMessageBody(Connection& stream, const Headers& headers, BodyOf of, uint64_t limit) {
    const bool browser = of == BodyOf::BrowserRequest;
    const std::string reader = readerOf(of);
    if (auto coding = firstValue(headers, "Transfer-Encoding")) {
        if (trimmedLower(*coding) != "chunked") return parseError(reader + " Unknown Transfer-Encoding");
        return readChunkedBody(stream, reader, limit);
    }
    if (auto length = firstValue(headers, "Content-Length")) {
        std::optional<uint64_t> size = leadingNumber(*length);
        if (!size)
            return parseError(
                std::string(browser ? "unrecognized Content-Length value " : "unrecognized content-length value ") +
                *length);
        if (*size > limit) raiseOverLimit(reader, "a body", limit);
        std::string body = browser ? readWholeBody(stream, *size) : stream.readBlock(*size);
        if (body.size() < *size)
            raiseShortBody(reader,
                           "after " + std::to_string(body.size()) + " of " + std::to_string(*size) + " body bytes");
        return MessageBody{std::move(body), {}};
    }
    if (browser) return MessageBody{};
    std::string body = stream.readBlock(limit + 1);
    if (body.size() > limit) raiseOverLimit(reader, "a body", limit);
    return MessageBody{std::move(body), {}};
}

}  // namespace http

namespace {

OrStreamError<Request> readRequest(Connection& stream, const BeforeBody& beforeBody) {
    try {
        // The time a request may take starts with its first byte: a browser may open a
        // connection well before it has a request for it.
        stream.waitForInput();
        Deadline deadline = deadlineAfter(timeLimits.browserRequest.load(), "receiveHTTP: the request");
        stream.setDeadline(deadline);
        std::optional<http::HeadLines> lines = http::readHead(stream);
        if (!lines)
            return http::parseError("receiveHTTP Request head longer than " + std::to_string(maxHeadBytes) + " bytes");
        // A request the browser abandoned half-way is not carried out.
        if (!lines->complete && !lines->lines.empty())
            return StreamError{StreamError::Misc, "receiveHTTP: the connection ended inside the request head"};
        OrStreamError<RequestHead> head = parseRequestHead(lines->lines);
        if (auto* failure = std::get_if<StreamError>(&head)) return *failure;
        auto& [method, uri, headers] = std::get<RequestHead>(head);
        if (beforeBody) {
            // A wait for room is the proxy's, not the browser's: its time limit stands still.
            const auto waitStart = std::chrono::steady_clock::now();
            const bool read = beforeBody(headers);
            deadline.at += std::chrono::steady_clock::now() - waitStart;
            stream.setDeadline(deadline);
            if (!read) return StreamError{StreamError::Misc, "receiveHTTP: the body was left unread"};
        }
        OrStreamError<http::MessageBody> body =
            http::readMessageBody(stream, headers, http::BodyOf::BrowserRequest, maxRequestBody);
        if (auto* failure = std::get_if<StreamError>(&body)) return *failure;
        auto& [bytes, added] = std::get<http::MessageBody>(body);
        headers.insert(headers.end(), added.begin(), added.end());
        return Request{std::move(uri), std::move(method), std::move(headers), std::move(bytes)};
    } catch (const std::system_error& e) {
        return StreamError{StreamError::Misc, e.what()};
    } catch (const IoUserError& e) {
        return StreamError{StreamError::Misc, e.message()};
    }
}

}  // namespace

OrStreamError<Request> receiveHTTP(Connection& stream, const BeforeBody& beforeBody) {
    stream.setReadLimit(timeLimits.browserIdle.load());
    OrStreamError<Request> request = readRequest(stream, beforeBody);
    stream.setDeadline(std::nullopt);  // the answer may take as long as the page does
    return request;
}

uint64_t requestBodyRoom(const Headers& headers) {
    if (firstValue(headers, "Transfer-Encoding")) return maxRequestBody;
    const std::optional<std::string> length = firstValue(headers, "Content-Length");
    const std::optional<uint64_t> size = length ? http::leadingNumber(*length) : std::nullopt;
    return size && *size <= maxRequestBody ? *size : 0;
}

void discardRequestBody(Connection& stream, const Headers& headers) {
    if (firstValue(headers, "Transfer-Encoding")) return;
    stream.setDeadline(deadlineAfter(timeLimits.browserRequest.load(), "receiveHTTP: discarding a body"));
    try {
        for (uint64_t left = requestBodyRoom(headers); left > 0;) {
            const std::string piece = stream.readBlock(std::min<uint64_t>(left, 64 * 1024));
            if (piece.empty()) break;
            left -= piece.size();
        }
    } catch (const std::system_error&) {
        // a browser gone or silent gets its answer all the same, if it still listens
    } catch (const IoUserError&) {
    }
    stream.setDeadline(std::nullopt);
}

OrStreamError<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
    if (lines.empty() || lines.front().empty()) return StreamError{StreamError::Closed, {}};
    const std::string& requestLine = lines.front();
    // Made in advance because both checks below return the same failure.
    StreamError failure = http::parseError("parseRequestHead Request command line parse failure: " + requestLine);
    std::vector<std::string> words = http::splitWords(requestLine);
    if (words.size() < 2) return failure;
    std::optional<Uri> uri = Uri::parseReference(escapeBrackets(words[1]));
    if (!uri) return failure;
    // May be empty: a request line of only a method and a target is accepted, and addVersionHeader
    // gets no words.
    std::vector<std::string> versionWords(words.begin() + 2, words.end());
    Headers headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
    return RequestHead{Method::fromWord(words[0]), std::move(*uri),
                       http::addVersionHeader(versionWords, std::move(headers))};
}

void sendresponse(Connection& stream, const Response& answer) {
    std::string head = "HTTP/1.1 " + codeText(answer.code) + " " + answer.reason + "\r\n" +
                       http::printHeaderLines(answer.headers) + "\r\n";
    // Head and body are written separately, which avoids copying a large body behind the head.
    // Each has its own try, so the body is attempted even after the head has failed.
    for (std::string_view part : {std::string_view(head), std::string_view(answer.body)}) {
        try {
            stream.write(part);
        } catch (const std::system_error&) {
            // the browser has gone away; nobody is left to tell
        }
    }
}

void closeStream(Connection& stream) { stream.close(); }

}  // namespace quelvane
