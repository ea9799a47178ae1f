/*
 * Drives the browser-facing half of the HTTP layer over connected sockets: raw request bytes go in
 * at the peer end, and the Request or StreamError that receiveHTTP returns is compared with exact
 * values. The helper receive feeds the bytes from a second thread, while received and failureText
 * turn its result into something a test can compare directly. The time limit tests work the socket
 * pair themselves, because receive ends the stream after the bytes and so could not leave the
 * reader waiting. The later tests turn the direction round with sendresponse, then check error
 * texts and header names without a socket.
 */
#include <gtest/gtest.h>

#include <thread>

#include <sys/socket.h>

#include "Limits.h"
#include "support/Loopback.h"
#include "support/ScopedLimit.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"

namespace quelvane {
namespace {

using loopback::recvAll;
using loopback::sendAll;
using loopback::tcpPair;
using namespace std::chrono_literals;
using namespace std::string_literals;

// What the browser reader makes of these bytes, followed by the end of the stream. They are sent
// while it reads, so more than a socket buffer holds can go.
OrStreamError<Request> receive(const std::string& bytes) {
    // The peer must stay open until the sender is joined, since the thread holds just its
    // descriptor number. The bytes are borrowed by reference, which the same join makes possible.
    auto [peer, stream] = tcpPair();
    std::thread sender([fd = peer.fd(), &bytes] {
        // Shutting down the write side after the last byte gives the reader its end of stream
        // while the peer's descriptor stays valid.
        sendAll(fd, bytes);
        ::shutdown(fd, SHUT_WR);
    });
    OrStreamError<Request> result = receiveHTTP(stream);
    // Close before join: when the reader stops early, as on an oversized body, the sender may be
    // blocked on a full socket buffer, and joining first would wait for it forever.
    stream.close();  // a sender still writing finds the connection gone
    sender.join();
    return result;
}

// For requests that should succeed. A StreamError is recorded as a test failure with its text, and
// an empty Request comes back so that the caller's remaining expectations still run.
Request received(const std::string& bytes) {
    OrStreamError<Request> result = receive(bytes);
    if (auto* failure = std::get_if<StreamError>(&result)) ADD_FAILURE() << failure->toString();
    return std::holds_alternative<Request>(result) ? std::get<Request>(result) : Request{};
}

// The reverse of received: an unexpected success becomes the words "a request", so the comparison
// fails and shows what happened without a std::get that throws.
std::string failureText(const OrStreamError<Request>& result) {
    return std::holds_alternative<StreamError>(result) ? std::get<StreamError>(result).toString() : "a request";
}

TEST(ReceiveHttp, RequestLineAndHead) {
    // One request gathers several lenient rules: empty lines before the request line are skipped,
    // a line that starts with blanks continues the previous value after a single space, a line
    // without a colon is dropped, and blanks around a value are trimmed while those inside it
    // stay.
    Request request = received(
        "\r\n\n\r\nPOST /inv_use.php?whichitem[]=1&b=[x] HTTP/1.1\r\nhost: 127.0.0.1:18481\r\n"
        "X-Odd-Name: a\r\n  b\r\nno colon here\r\nCOOKIE:  PHPSESSID=abc ; x=1 \r\n\r\nbody after the head");
    EXPECT_EQ(request.method, (Method{Method::Post, {}}));
    // Square brackets in the query are accepted raw but come back percent-encoded, so
    // "whichitem[]" turns into "whichitem%5B%5D".
    EXPECT_EQ(request.uri.toString(), "/inv_use.php?whichitem%5B%5D=1&b=%5Bx%5D");
    EXPECT_EQ(request.headers,
              (Headers{{"Host", "127.0.0.1:18481"}, {"X-Odd-Name", "a b"}, {"Cookie", "PHPSESSID=abc ; x=1"}}));
    EXPECT_EQ(request.body, "") << "without a length the body is empty";
}

// HTTP/1.1 and a missing version leave no trace, while another version is kept as an
// X-HTTP-Version header placed before the request's own. Method names are case-sensitive, so "get"
// is a custom method and not Method::Get. Words after the version are ignored.
TEST(ReceiveHttp, MethodsAndVersions) {
    struct Case {
        std::string requestLine;
        Method::Kind kind;
        const char* custom;  // the word of a custom method
        Headers headers;
    };
    for (const Case& c : std::vector<Case>{
             {"GET / HTTP/1.1", Method::Get, "", {{"Host", "h"}}},
             {"GET / HTTP/1.0", Method::Get, "", {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}}},
             {"GET / HTTP/2 later words", Method::Get, "", {{"X-HTTP-Version", "HTTP/2"}, {"Host", "h"}}},
             {"GET /", Method::Get, "", {{"Host", "h"}}},
             {"get / HTTP/1.1", Method::Custom, "get", {{"Host", "h"}}},
             {"BREW / HTTP/1.1", Method::Custom, "BREW", {{"Host", "h"}}},
             {"OPTIONS * HTTP/1.1", Method::Options, "", {{"Host", "h"}}},
         }) {
        SCOPED_TRACE(c.requestLine);
        Request request = received(c.requestLine + "\r\nHost: h\r\n\r\n");
        EXPECT_EQ(request.method, (Method{c.kind, c.custom}));
        EXPECT_EQ(request.headers, c.headers);
    }
}

// The body ends where its framing says, not where the stream does: with a length of 5, "hello
// world" yields "hello". A chunked body is decoded, and its decoded size is appended as a
// Content-Length header, followed by the trailer fields.
TEST(ReceiveHttp, Bodies) {
    struct Case {
        std::string headers;
        std::string rest;
        std::string body;
        Headers added;  // after the request's own headers
    };
    // Leading digits are enough for a Content-Length, so "5 bytes" counts as 5. Chunk sizes are
    // hexadecimal: "A" and "2" give 10 + 2 = 12 bytes. The last row shows that the zero chunk
    // completes the body even if the stream ends before the closing empty line.
    for (const Case& c : std::vector<Case>{
             {"Content-Length: 5\r\n", "hello world", "hello", {}},
             {"Content-Length: 5 bytes\r\n", "hello world", "hello", {}},
             {"Transfer-Encoding:  CHUNKED \r\n",
              "3;name=value\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
              "abc",
              {{"Content-Length", "3"}, {"X-Sum", "1"}}},
             {"Transfer-Encoding: chunked\r\n",
              "A\r\n0123456789\r\n2\r\n\xe9\xff\r\n0\r\n\r\n",
              "0123456789\xe9\xff",
              {{"Content-Length", "12"}}},
             {"Transfer-Encoding: chunked\r\n", "0\r\n", "", {{"Content-Length", "0"}}},
         }) {
        SCOPED_TRACE(c.headers);
        Request request = received("POST /x HTTP/1.1\r\n" + c.headers + "\r\n" + c.rest);
        EXPECT_EQ(request.body, c.body);
        // The request's own header goes through the same parser as the code under test, so this
        // comparison is about which headers are added and in what order, not about how a line is
        // parsed.
        Headers expected = parseHeaderLines({c.headers});
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(request.headers, expected);
    }
}

TEST(ReceiveHttp, Failures) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A stream that ends before a request line has begun is ErrorClosed, even if empty lines came
    // first. A line of blanks and a tab is not empty in that sense: it is taken as the request
    // line and fails to parse. The offending line is quoted with its line end escaped.
    for (const Case& c : std::vector<Case>{
             {"", "ErrorClosed"},
             {"\r\n\r\n", "ErrorClosed"},
             {"GARBAGE\r\n\r\n", "ErrorParse \"parseRequestHead Request command line parse failure: GARBAGE\\r\\n\""},
             {"  \t \r\nHost: h\r\n\r\n",
              "ErrorParse \"parseRequestHead Request command line parse failure:   \\t \\r\\n\""},
             {"GET /a<b HTTP/1.1\r\n\r\n",
              "ErrorParse \"parseRequestHead Request command line parse failure: GET /a<b HTTP/1.1\\r\\n\""},
             {"POST / HTTP/1.1\r\nContent-Length: x5\r\n\r\n12345",
              "ErrorParse \"unrecognized Content-Length value x5\""},
             {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
              "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
         }) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(failureText(receive(c.bytes)), c.text);
    }
}

TEST(ReceiveHttp, HeadOverLimitFails) {
    std::string line = "GET / HTTP/1.1\r\n";
    auto withHeadOf = [&](size_t size) {
        // The 14 is "X-Filler: " (10) plus two line ends (4). For a size of 65536 the filler is
        // 65536 - 16 - 14 = 65506 letters, and the limit thus covers the request line and the
        // final empty line as well.
        std::string filler = "X-Filler: " + std::string(size - line.size() - 14, 'a') + "\r\n";
        return line + filler + "\r\n";
    };
    ASSERT_EQ(withHeadOf(65536).size(), 65536u);
    EXPECT_EQ(received(withHeadOf(65536)).headers.size(), 1u);
    // A single byte more is refused, which fixes the limit as inclusive.
    EXPECT_EQ(failureText(receive(withHeadOf(65537))),
              "ErrorParse \"receiveHTTP Request head longer than 65536 bytes\"");
    // No line end follows here, so the limit has to be applied while a line is still being
    // gathered, not after it is complete.
    EXPECT_EQ(failureText(receive(line + std::string(200000, 'a'))),
              "ErrorParse \"receiveHTTP Request head longer than 65536 bytes\"");
}

// A request the browser abandoned is not carried out: whatever arrived, a stream that ends
// before the request is whole is a read failure.
TEST(ReceiveHttp, ARequestCutShortIsAFailure) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The texts tell where the stream broke off. "too short" is 9 bytes of the 20 announced. With
    // chunks, an end where a size line is due is "inside a chunked body", while an end after 3 of
    // 8 data bytes is "inside a chunk".
    for (const Case& c : std::vector<Case>{
             {"POST /inv_use.php HTTP/1.1\r\nContent-Length: 5\r\n",
              "ErrorMisc \"receiveHTTP: the connection ended inside the request head\""},
             {"GET /main.php", "ErrorMisc \"receiveHTTP: the connection ended inside the request head\""},
             {"POST /x HTTP/1.1\r\nContent-Length: 20\r\n\r\ntoo short",
              "ErrorMisc \"receiveHTTP: the connection ended after 9 of 20 body bytes\""},
             {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
              "ErrorMisc \"receiveHTTP: the connection ended inside a chunked body\""},
             {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
              "ErrorMisc \"receiveHTTP: the connection ended inside a chunked body\""},
             {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc",
              "ErrorMisc \"receiveHTTP: the connection ended inside a chunk\""},
         }) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(failureText(receive(c.bytes)), c.text);
    }
}

// A body over 8 MiB is refused, before anything is allocated for what a header promises (which
// would abort under the sanitizers) and while a chunked one is still arriving.
TEST(ReceiveHttp, BodiesOverTheLimitFail) {
    const std::string refused = "ErrorMisc \"receiveHTTP: a body longer than the limit of 8388608 bytes\"";
    const std::string refusedChunked =
        "ErrorMisc \"receiveHTTP: a chunked body longer than the limit of 8388608 bytes\"";
    // The size line is hexadecimal: 0x100000 is 1048576 bytes, so eight chunks hold exactly the
    // 8388608 allowed.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";  // 1 MiB
    std::string eightMiB;
    for (int i = 0; i < 8; ++i) eightMiB += chunk;
    const std::string chunkedPost = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Just ten body bytes follow, so a reader that tried to read first would report a connection
    // cut short. Getting the refusal instead shows that the announced length is checked
    // beforehand.
    EXPECT_EQ(failureText(receive("POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n0123456789")), refused);
    EXPECT_EQ(failureText(receive("POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n0123456789")), refused);
    // E8D4A51000 is 1000000000000 in hexadecimal; the announced chunk size alone is enough for the
    // refusal.
    EXPECT_EQ(failureText(receive(chunkedPost + "E8D4A51000\r\nabc")), refusedChunked);
    // Here no chunk is too large by itself: the ninth, of one byte, takes the running total to
    // 8388609.
    EXPECT_EQ(failureText(receive(chunkedPost + eightMiB + "1\r\nx\r\n0\r\n\r\n")), refusedChunked);
    // Exactly 8 MiB passes, although the bytes sent are more, since size lines and line ends do
    // not count towards the body.
    EXPECT_EQ(received(chunkedPost + eightMiB + "0\r\n\r\n").body.size(), 8u << 20);
    // A chunk size line that never ends meets the line limit of 65536 bytes before its value
    // matters.
    EXPECT_EQ(failureText(receive(chunkedPost + std::string(70000, '1'))),
              "ErrorMisc \"receiveHTTP: a line longer than the limit of 65536 bytes\"");
}

TEST(ReceiveHttp, IdleBrowserTimesOut) {
    ScopedLimit idle(timeLimits.browserIdle, 200ms);
    // One request stops inside the head, the other after 3 of 10 body bytes, so the idle limit is
    // tested in both phases. The peer stays open and silent; closing it would give the error for a
    // request cut short instead.
    for (const std::string& partial : {std::string("GET / HTTP/1.1\r\nHost: h\r\n"),
                                       std::string("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")}) {
        auto [peer, stream] = tcpPair();
        sendAll(peer.fd(), partial);
        auto start = std::chrono::steady_clock::now();
        OrStreamError<Request> result = receiveHTTP(stream);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // This has to be an ASSERT, because the std::get calls below throw if a request came back.
        ASSERT_TRUE(std::holds_alternative<StreamError>(result));
        EXPECT_EQ(std::get<StreamError>(result).kind, StreamError::Misc);
        EXPECT_NE(std::get<StreamError>(result).text.find("timed out"), std::string::npos)
            << std::get<StreamError>(result).text;
    }
}

// A browser that sends its request a byte at a time keeps each wait short, but the whole request
// must still arrive within its limit, counted from its first byte.
TEST(ReceiveHttp, ATricklingBrowserTimesOut) {
    ScopedLimit request(timeLimits.browserRequest, 400ms);
    auto [peer, stream] = tcpPair();
    const auto start = std::chrono::steady_clock::now();  // before the trickle's first pause begins
    // The request has 35 bytes, so at 30 ms apiece it needs about a second, well over the 400 ms
    // allowed, yet no single pause is long. The thread is declared after the socket pair and
    // therefore joined before the descriptor it writes to is closed.
    std::jthread trickle([fd = peer.fd()](std::stop_token stop) {
        std::this_thread::sleep_for(300ms);  // before the first byte: not counted
        for (char c : std::string("GET /main.php HTTP/1.1\r\nHost: h\r\n\r\n")) {
            if (stop.stop_requested()) return;
            sendAll(fd, std::string(1, c));
            std::this_thread::sleep_for(30ms);
        }
    });
    OrStreamError<Request> result = receiveHTTP(stream);
    const auto took = std::chrono::steady_clock::now() - start;
    trickle.request_stop();
    EXPECT_EQ(failureText(result),
              "ErrorMisc \"receiveHTTP: the request was not complete within 400 ms: Connection timed out\"");
    // 300 ms of silence plus the 400 ms limit make 700 ms. A result before that would mean the
    // clock started at the call and not at the first byte.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1500ms);
}

TEST(SendResponse, WritesTheAnswerAsItStands) {
    auto [peer, stream] = tcpPair();
    // The s suffix keeps the zero byte in the page; a plain literal would be cut off there. The
    // body must arrive byte for byte, whatever it holds.
    std::string page = "<p>caf\xc3\xa9 \x00\xff</p>"s;
    sendresponse(
        stream, Response{responseCode(503),
                         "",
                         {{"content-type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}, {"x-own", "1"}},
                         page});
    closeStream(stream);
    // An empty reason still leaves the space after the status code. Well-known header names get
    // their usual case, "x-own" stays as given, and no Content-Length is added, so the close is
    // what marks the end of the body for the browser.
    EXPECT_EQ(
        recvAll(peer.fd()),
        "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\nx-own: 1\r\n\r\n" +
            page);
}

TEST(SendResponse, ABrowserThatLeftIsNoFailure) {
    auto [peer, stream] = tcpPair();
    peer.close();
    // The body is 1 MiB so that writing does not end with one small send. The error from the
    // vanished peer must stay inside sendresponse, and the process has to survive the write too.
    EXPECT_NO_THROW(sendresponse(stream, Response{responseCode(200), "", {}, std::string(1 << 20, 'x')}));
    closeStream(stream);
}

// Closed and Reset print their bare name. Parse and Misc add their text in quotes, with quotes
// inside it escaped, the form that the expected strings of the other tests rely on.
TEST(StreamErrorText, Forms) {
    EXPECT_EQ((StreamError{StreamError::Closed, {}}).toString(), "ErrorClosed");
    EXPECT_EQ((StreamError{StreamError::Reset, {}}).toString(), "ErrorReset");
    EXPECT_EQ((StreamError{StreamError::Parse, "a \"b\""}).toString(), "ErrorParse \"a \\\"b\\\"\"");
    EXPECT_EQ((StreamError{StreamError::Misc, "recv: x"}).toString(), "ErrorMisc \"recv: x\"");
}

// A known name is matched whatever its case, and some have capitals that a rule per word would
// miss, such as "ETag" and "WWW-Authenticate". An unknown name is returned unchanged:
// "x-http-version" stays in lower case.
TEST(HeaderNames, WellKnownNamesTakeTheirUsualCase) {
    for (auto [given, canonical] :
         std::vector<std::pair<std::string, std::string>>{{"set-cookie", "Set-Cookie"},
                                                          {"WWW-AUTHENTICATE", "WWW-Authenticate"},
                                                          {"te", "TE"},
                                                          {"etag", "ETag"},
                                                          {"content-md5", "Content-MD5"},
                                                          {"x-http-version", "x-http-version"},
                                                          {"Set-Cookies", "Set-Cookies"}})
        EXPECT_EQ(canonicalHeaderName(given), canonical);
}

}  // namespace
}  // namespace quelvane
