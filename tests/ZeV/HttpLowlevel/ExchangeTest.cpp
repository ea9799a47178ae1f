/*
 * Checks what the HTTP client writes and how it reads answers, byte for byte, from scripted peers
 * on the loopback interface. The early tests feed a socket pair whose whole answer is queued
 * before the reader runs; the later ones let a TestServer answer real connections. Most tests walk
 * a table of cases, and SCOPED_TRACE names the case when a check fails. Tests on limits run the
 * same scripted answer through each entry of answerReaders, so the pooled, one-shot and download
 * exchanges are held to one behaviour. The time tests shorten entries of the shared timeLimits
 * through ScopedLimit objects or pass a limit to the call, then check both the error and the
 * elapsed time.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "Limits.h"
#include "support/Loopback.h"
#include "support/ScopedLimit.h"
#include "ZeV/Http.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/ConnectionPool.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using loopback::recvAll;
using loopback::sendAll;
using loopback::tcpPair;
using loopback::TestServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The parse result is dereferenced without a look, so the text has to be an absolute URI that
// parses.
Uri absolute(const std::string& text) { return *Uri::parseAbsolute(text); }

// The exact bytes expected on the wire: the printed head followed at once by the body, which is
// empty for a GET.
std::string written(const PreparedRequest& prepared) {
    return printRequestHead(prepared.request) + prepared.request.body;
}

// Having params, not their content, decides between GET and POST: an empty FormParams still gives
// a POST with Content-Length 0. The Host line carries the port only where the URI names one, an
// empty path is written as "/", and the fragment "#top" is left out. In the login case "a=1&b=x y"
// is encoded to "a=1&b=x+y", nine bytes, hence Content-Length 9.
TEST(MakeRequest, WritesTheHeadersInTheirOrder) {
    struct Case {
        std::string uri;
        std::optional<std::string> cookie;
        std::optional<FormParams> params;
        std::string bytes;
    };
    for (const Case& c : std::vector<Case>{
             {"http://127.0.0.1:8080/main.php", "PHPSESSID=abc; x=1", std::nullopt,
              "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: ua\r\nCookie: PHPSESSID=abc; x=1\r\n\r\n"},
             {"http://www.example.com/inv.php?which=2#top", std::nullopt, std::nullopt,
              "GET /inv.php?which=2 HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: ua\r\n\r\n"},
             {"http://www.example.com", std::nullopt, std::nullopt,
              "GET / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: ua\r\n\r\n"},
             {"http://www.example.com/login.php", "c=1", FormParams{{"a", "1"}, {"b", "x y"}},
              "POST /login.php HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: ua\r\nCookie: c=1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\na=1&b=x+y"},
             {"http://www.example.com/x.php", std::nullopt, FormParams{},
              "POST /x.php HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: ua\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n"},
         }) {
        SCOPED_TRACE(c.uri);
        PreparedRequest prepared = makerequest("ua", c.cookie, absolute(c.uri), c.params);
        EXPECT_EQ(prepared.uri, absolute(c.uri));
        EXPECT_EQ(written(prepared), c.bytes);
    }
}

// Gives a request of any method, not just GET. The rest stays at its defaults, because the
// reader's table varies only the method, which decides whether a body follows the head.
Request getRequest(Method::Kind kind = Method::Get) {
    Request request;
    request.method.kind = kind;
    return request;
}

// The pooled reader on these answer bytes, followed by the end of the stream; also what it left
// unread.
struct PooledRead {
    OrStreamError<Response> answer;
    // Empty when the reader consumed exactly the bytes sent. On a pooled connection these bytes
    // would be taken as the start of the next answer.
    std::string unread;
};

// Runs both ends on one thread: all bytes go in first, then the writing side is shut down, so a
// reader that asks for more meets the end of the stream instead of blocking. Reading the rest
// comes last, after switchResponse has taken its body.
PooledRead readPooled(const std::string& bytes, Method::Kind method = Method::Get) {
    auto [peer, stream] = tcpPair();
    // Nobody reads yet at this point, so the bytes must be few enough for the socket buffers to
    // hold.
    sendAll(peer.fd(), bytes);
    ::shutdown(peer.fd(), SHUT_WR);
    // The head is read before switchResponse runs, as it is one of its arguments. Both work on the
    // same stream, so the body reading starts where the head ended.
    OrStreamError<Response> answer = switchResponse(stream, readResponseHead(stream), getRequest(method));
    return {answer, stream.readBlock(UINT64_MAX)};
}

// Pins where an answer ends. 204, 304 and an answer to HEAD have no body even when Content-Length
// is 4, so "NEXT" must stay unread. 100 and 102 are skipped in favour of the answer behind them,
// but 101 is itself the result. "Chunked" and "chun-ked" both count as chunked.
TEST(PooledAnswer, Bodies) {
    struct Case {
        std::string bytes;
        Method::Kind method;
        std::string code;
        // Each word of the reason is followed by a space, so "Found It" becomes "Found It "; a
        // status line without a reason gives an empty string.
        std::string reason;
        // Names come back in canonical case ("location" as "Location") and in the order received.
        // An HTTP/1.0 answer gets an X-HTTP-Version entry in front. The trailer X-T of the chunked
        // case is consumed but does not appear here, unlike in the one-shot exchange.
        Headers headers;
        std::string body;
        std::string unread;
    };
    // Chunk sizes are hexadecimal: "a" announces the ten bytes 0123456789, and in "5;ext=1" the
    // extension is ignored. In the last case a lone "\n" inside the head is passed over, and the
    // "\r\n" after it ends the head, which leaves "abc" as the body.
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT",
              Method::Get,
              "200",
              "OK ",
              {{"Content-Length", "5"}},
              "hello",
              "NEXT"},
             {"HTTP/1.1 302 Found It\r\nlocation: game.php\r\nSet-Cookie: a=1; path=/\r\ncontent-length: 0\r\n\r\n",
              Method::Post,
              "302",
              "Found It ",
              {{"Location", "game.php"}, {"Set-Cookie", "a=1; path=/"}, {"Content-Length", "0"}},
              "",
              ""},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhe\xe9lo\r\n0\r\nX-T: 1\r\n\r\nNEXT",
              Method::Get,
              "200",
              "OK ",
              {{"Transfer-Encoding", "Chunked"}},
              "he\xe9lo",
              "NEXT"},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chun-ked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
              Method::Get,
              "200",
              "OK ",
              {{"Transfer-Encoding", "chun-ked"}},
              "0123456789",
              ""},
             {"HTTP/1.1 204 No Content\r\n\r\nNEXT", Method::Get, "204", "No Content ", {}, "", "NEXT"},
             {"HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\nNEXT",
              Method::Get,
              "304",
              "Not Modified ",
              {{"Content-Length", "4"}},
              "",
              "NEXT"},
             {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nNEXT",
              Method::Head,
              "200",
              "OK ",
              {{"Content-Length", "4"}},
              "",
              "NEXT"},
             {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
              "2\r\n\r\nok",
              Method::Get,
              "200",
              "OK ",
              {{"Content-Length", "2"}},
              "ok",
              ""},
             {"HTTP/1.1 101 Switching\r\n\r\nNEXT", Method::Get, "101", "Switching ", {}, "", "NEXT"},
             {"HTTP/1.0 404\r\nContent-Length: 1\r\n\r\nx",
              Method::Get,
              "404",
              "",
              {{"X-HTTP-Version", "HTTP/1.0"}, {"Content-Length", "1"}},
              "x",
              ""},
             {"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\n\r\nabc",
              Method::Get,
              "500",
              "Oops ",
              {{"Content-Length", "3"}},
              "abc",
              ""},
         }) {
        SCOPED_TRACE(c.bytes);
        PooledRead read = readPooled(c.bytes, c.method);
        // The message is evaluated only when the assertion fails, so taking the StreamError cannot
        // throw on a good answer. ASSERT leaves the test, because the get on the next line would
        // throw on a failure value.
        ASSERT_TRUE(std::holds_alternative<Response>(read.answer)) << std::get<StreamError>(read.answer).toString();
        const Response& answer = std::get<Response>(read.answer);
        EXPECT_EQ(codeText(answer.code), c.code);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.headers, c.headers);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(read.unread, c.unread);
    }
}

TEST(PooledAnswer, WithoutLengthWarnsOnceAndReadsToTheEnd) {
    ::testing::internal::CaptureStdout();
    // With neither a length nor chunks, the body runs up to the shutdown that readPooled does
    // after sending, line ends included.
    PooledRead read = readPooled("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall\r\nof it\r\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    // The whole captured output is compared, so a second warning or any other print would fail as
    // well.
    EXPECT_EQ(out, "WARNING! No content-length header!\n");
    EXPECT_EQ(std::get<Response>(read.answer).body, "all\r\nof it\r\n");
}

// These failures are returned as a StreamError, not thrown. A code of three digits is quoted in
// the message, as with 600, while "20" and "2x0" do not parse as three digits and show as -1-1-1.
// This reader refuses "5abc" as a length and a blank line before the status line; the one-shot
// exchange accepts trailing text after the number and skips leading blank lines.
TEST(PooledAnswer, FailureValues) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1\r\n\r\n",
              "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1\\r\\n\""},
             {"\r\n", "ErrorParse \"parseResponseHead Response status line parse failure: \\r\\n\""},
             {"HTTP/1.1 600 Odd\r\n\r\n", "ErrorParse \"Invalid response: Response code 600 not recognised\""},
             {"HTTP/1.1 20 OK\r\n\r\n", "ErrorParse \"Invalid response: Response code -1-1-1 not recognised\""},
             {"HTTP/1.1 2x0 OK\r\n\r\n", "ErrorParse \"Invalid response: Response code -1-1-1 not recognised\""},
             {"HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello",
              "ErrorParse \"unrecognized content-length value 5abc\""},
             {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "ErrorParse \"unrecognized content-length value -5\""},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
              "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
         }) {
        SCOPED_TRACE(c.bytes);
        PooledRead read = readPooled(c.bytes);
        ASSERT_TRUE(std::holds_alternative<StreamError>(read.answer));
        EXPECT_EQ(std::get<StreamError>(read.answer).toString(), c.text);
    }
}

// A page cut short must not pass for a whole one.
TEST(PooledAnswer, EndOfStreamInsideTheAnswerIsAnIoFailure) {
    // The stream ends inside the head, inside a counted body (six bytes of ten), inside a chunk,
    // after a full chunk but before the closing chunk of size 0, and before the first byte.
    for (const std::string& bytes :
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly 7"s,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"s,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"s, ""s}) {
        SCOPED_TRACE(bytes);
        // Thrown, where a malformed answer gives a StreamError value: the two kinds of failure
        // reach the caller by different ways.
        EXPECT_THROW(readPooled(bytes), IoUserError);
    }
}

TEST(PooledExchange, WritesTheRequestAndGivesTheAnswer) {
    auto [peer, stream] = tcpPair();
    // The answer is queued before the request exists, which works because the exchange writes its
    // request first and only then reads. The four body bytes include two that are no valid UTF-8,
    // so the body must pass through without conversion.
    sendAll(peer.fd(), "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nContent-Length: 4\r\n\r\n\xe9t\xe9!");
    PreparedRequest prepared = makerequest("ua", "c=1", absolute("http://game.test/main.php"), FormParams{{"a", "1"}});
    PooledResult result = pooledExchange(stream, prepared);
    // recvAll collects up to the end of the stream, so the client's end has to be closed first.
    stream.close();
    EXPECT_EQ(recvAll(peer.fd()), written(prepared)) << "no Connection header on a pooled request";
    EXPECT_EQ(result.uri, prepared.uri);
    EXPECT_EQ(result.body, "\xe9t\xe9!");
    EXPECT_EQ(result.headers, (HeaderPairs{{"Set-Cookie", "a=1"}, {"Content-Length", "4"}}));
    EXPECT_EQ(codeText(result.code), "200");
    EXPECT_EQ(result.answer.reason, "OK ");
    EXPECT_EQ(result.answer.body, result.body);
}

// A 417 makes the exchange send the whole request again, up to three writes in all. The third 417
// is given to the caller as an ordinary result with its body "nope", and the 200 queued behind it
// is not used.
TEST(PooledExchange, RetriesA417TwiceAtMost) {
    // It has neither a length nor a body. The retry must go on right after this head: read to the
    // end of the stream as a body, it would swallow the queued answer behind it.
    const std::string refused = "HTTP/1.1 417 Expectation Failed\r\n\r\n";
    const std::string lastRefusal = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope";
    struct Case {
        std::string answers;
        size_t writes;
        std::string code;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {refused + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, "200", "ok"},
             {refused + refused + lastRefusal + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 3, "417", "nope"},
         }) {
        auto [peer, stream] = tcpPair();
        sendAll(peer.fd(), c.answers);
        PreparedRequest prepared = makerequest("ua", std::nullopt, absolute("http://game.test/x.php"), std::nullopt);
        PooledResult result = pooledExchange(stream, prepared);
        stream.close();
        std::string copies;
        // The written bytes must be this many unchanged copies of the request, back to back, with
        // nothing between them.
        for (size_t i = 0; i < c.writes; ++i) copies += written(prepared);
        EXPECT_EQ(recvAll(peer.fd()), copies);
        EXPECT_EQ(codeText(result.code), c.code);
        EXPECT_EQ(result.body, c.body);
    }
}

// What switchResponse would hand back as a StreamError value, here for the unknown code 999,
// leaves pooledExchange as an exception.
TEST(PooledExchange, AFailureValueIsAnInternalError) {
    auto [peer, stream] = tcpPair();
    sendAll(peer.fd(), "HTTP/1.1 999 What\r\n\r\n");
    PreparedRequest prepared = makerequest("ua", std::nullopt, absolute("http://game.test/x.php"), std::nullopt);
    EXPECT_THROW(pooledExchange(stream, prepared), std::runtime_error);
}

// The server's answers of these tests, whatever was asked.
TEST(SimpleHttp, OneShotRequestAndAnswers) {
    struct Case {
        std::string answer;
        std::string code;
        // For a chunked answer the one-shot exchange appends a Content-Length of the decoded size,
        // 3 for "abc", and then the trailers.
        Headers headers;
        std::string body;
    };
    // More lenient than the pooled reader: blank lines before the status line are skipped, a bare
    // "\n" ends a line, and "3 bytes" counts as 3, so only "abc" of "abcdef" is taken. A head cut
    // off after the status line of a 204 is still accepted.
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200", {{"Content-Length", "5"}}, "hello"},
             {"\r\n\nHTTP/1.1 200 OK\nContent-Length: 3 bytes\n\nabcdef",
              "200",
              {{"Content-Length", "3 bytes"}},
              "abc"},
             {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\nto the\r\nend", "200", {{"Server", "s"}}, "to the\r\nend"},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
              "200",
              {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}, {"X-T", "1"}},
              "abc"},
             {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
              "302",
              {{"Location", "/x"}, {"Content-Length", "0"}},
              ""},
             {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
              "404",
              {{"Content-Length", "2"}},
              "no"},
             {"HTTP/1.1 204 No Content\r\n", "204", {}, ""},
         }) {
        SCOPED_TRACE(c.answer);
        TestServer server(TestServer::answerEach(c.answer));
        // The server's URL already ends in "/", so the path is appended without one.
        PreparedRequest prepared =
            makerequest("ua", "c=1", absolute(server.url() + "page.php?a=b"), FormParams{{"x", "1"}});
        ::testing::internal::CaptureStdout();
        OneShotResult result = simpleHTTP(prepared);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no warning without a length";
        EXPECT_EQ(result.uri, prepared.uri);
        EXPECT_EQ(codeText(result.code), c.code);
        EXPECT_EQ(result.headers, c.headers);
        EXPECT_EQ(result.body, c.body);
        // ASSERT, because the next line indexes the first request.
        ASSERT_EQ(server.received().size(), 1u);
        // The one-shot exchange puts "Connection: close" in front of the prepared headers; the
        // pooled exchange writes none.
        EXPECT_EQ(server.received()[0].request, "POST /page.php?a=b HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" +
                                                    std::to_string(server.port()) +
                                                    "\r\nUser-Agent: ua\r\nCookie: c=1\r\n"
                                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                                    "Content-Length: 3\r\n\r\nx=1");
    }
}

TEST(SimpleHttp, FailureValuesArePrintedAndRaised) {
    struct Case {
        std::string answer;
        // Appears in both the exception and the printed line. A failure with a text is wrapped in
        // parentheses, while ErrorClosed, for a connection that ended without a byte, stands bare.
        std::string failed;  // the failed-result text
    };
    for (const Case& c : std::vector<Case>{
             {"", "Left ErrorClosed"},
             {"HTTP/1.1\r\n\r\n",
              "Left (ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1\\r\\n\")"},
             {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
              "Left (ErrorParse \"sendHTTP Unknown Transfer-Encoding\")"},
             {"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n",
              "Left (ErrorParse \"unrecognized content-length value many\")"},
             {"HTTP/1.1 700 OK\r\n\r\n", "Left (ErrorParse \"Invalid response: Response code 700 not recognised\")"},
         }) {
        SCOPED_TRACE(c.answer);
        TestServer server(TestServer::answerEach(c.answer));
        // The cookie has a value so that the check below can show it is missing from the printed
        // request.
        PreparedRequest prepared =
            makerequest("ua", "PHPSESSID=secret", absolute(server.url() + "x.php"), std::nullopt);
        ::testing::internal::CaptureStdout();
        try {
            simpleHTTP(prepared);
            ADD_FAILURE() << "no failure";
        } catch (const IoUserError& e) {
            EXPECT_EQ(std::string(e.what()), "user error (simpleHTTP [" + c.failed + "])");
        }
        // The printed request is the one sent, with "Connection: close" added, except that the
        // Cookie line is kept with its value blanked. The last "\n" ends the message, after the
        // blank line that closes the head.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "simpleHTTP: " + c.failed +
                      " while downloading GET /x.php HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" +
                      std::to_string(server.port()) + "\r\nUser-Agent: ua\r\nCookie: \r\n\r\n\n");
    }
}

// An answer that breaks off is an IoUserError, while a refused connection is an operating system
// failure and comes as std::system_error.
TEST(SimpleHttp, ShortBodiesAndUnreachableServersRaise) {
    for (const std::string& answer : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly 7"s,
                                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"s,
                                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"s}) {
        SCOPED_TRACE(answer);
        TestServer server(TestServer::answerEach(answer));
        EXPECT_THROW(simpleHTTP(makerequest("ua", std::nullopt, absolute(server.url()), std::nullopt)), IoUserError);
    }
    std::string unreachable = "http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/";
    EXPECT_THROW(simpleHTTP(makerequest("ua", std::nullopt, absolute(unreachable), std::nullopt)), std::system_error);
}

// A port number beyond 16 bits names no port: cut to 16 bits it would reach another server.
TEST(SimpleHttp, APortBeyondSixteenBitsIsRefused) {
    TestServer server;
    // Adding 65536 leaves the low 16 bits unchanged: for a server on port 8080 the URI says 73616,
    // which cut to 16 bits is 8080 again. A truncating client would therefore reach this very
    // server.
    for (int port : {server.port() + 65536, 0}) {
        const Uri uri = absolute("http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_THROW(simpleHTTP(makerequest("ua", std::nullopt, uri, std::nullopt)), IoUserError) << port;
    }
    // The exception alone could come after a connection was made; an empty list shows that no
    // request arrived.
    EXPECT_TRUE(server.received().empty());
}

// One silent connection must not hold the page worker for ever.
TEST(GameServerTimeLimit, SilenceAfterTheRequestIsAnIoFailure) {
    ScopedLimit silence(timeLimits.serverSilence, 200ms);
    TestServer silent([](loopback::ServedConnection& connection, TestServer&) {
        connection.readRequest();
        // Three bytes of ten are sent and the connection stays open. Closing it here would end the
        // stream and raise the short-body failure, not the time limit.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        connection.readRequest();  // until the client gives up
    });
    PreparedRequest prepared = makerequest("ua", std::nullopt, absolute(silent.url()), std::nullopt);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(simpleHTTP(prepared), std::system_error);
    // The pooled exchange gets a connection of its own to the same server, and must give up on the
    // same silence.
    Connection connection = openTCPConnection(silent.url());
    EXPECT_THROW(pooledExchange(connection, prepared), std::system_error);
    // Two waits of 200 ms take about 0.4 s; the wide margin allows for a slow machine and still
    // tells a shortened limit from an endless wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A time limit of its own bounds the connect and the answer, whatever the server silence limit.
TEST(GameServerTimeLimit, AOneShotLimitBoundsTheConnectAndTheAnswer) {
    // The default server answers with the body "ok", which the first case checks.
    TestServer answering;
    TestServer silent([](loopback::ServedConnection& connection, TestServer&) {
        connection.readRequest();
        connection.readRequest();  // until the client gives up
    });
    // Accepts no further connection, so the connect itself has to run into the limit.
    loopback::FullListener full;
    struct Case {
        std::string name;
        std::string url;
        std::string failure;  // empty: answered
    };
    // 4 MiB overflow the socket's send buffer, so the request is written in several goes, each
    // within the limit.
    const FormParams big{{"a", std::string(4 << 20, 'x')}};
    for (const Case& c : std::vector<Case>{
             {"answered", answering.url(), ""},
             {"connect", "http://127.0.0.1:" + std::to_string(full.port) + "/", "openTCPConnection: connect to"},
             {"answer", silent.url(), "no byte received for 600 ms"},
         }) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        try {
            // The limit comes as an argument and timeLimits is left alone here, so the 600 ms in
            // the expected message can come only from this call.
            OneShotResult result = simpleHTTP(makerequest("ua", std::nullopt, absolute(c.url), big), 600ms);
            // Reached only when the exchange succeeded, so a case that names a failure fails here.
            EXPECT_EQ(c.failure, "");
            EXPECT_EQ(result.body, "ok");
        } catch (const std::system_error& e) {
            EXPECT_NE(c.failure, "") << e.what();
            // Both stages report timed_out; only the text tells a connect that never completed
            // from an answer that never came.
            EXPECT_EQ(e.code(), std::errc::timed_out) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
        }
        // Far below the default limits; the 4 MiB take their time under a thread sanitizer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

// A game server that answers the first request with `head` and then `piece` over and over, until
// the client goes away (or 80 MiB have gone): what never ends as far as the reader can tell.
TestServer endlessServer(std::string head, std::string piece) {
    // Both strings are captured by copy, because the handler runs after this function has
    // returned.
    return TestServer([head, piece](loopback::ServedConnection& connection, TestServer&) {
        if (!connection.readRequest()) return;
        bool open = connection.send(head);
        // send turns false once the client has gone, which ends the loop. The 80 MiB cap lies
        // above the 64 MiB body limit, so a reader that keeps the limit fails before the cap, and
        // one without a limit still comes to an end.
        for (size_t sent = 0; open && sent < (80u << 20); sent += piece.size()) open = connection.send(piece);
    });
}

// The three exchanges that read a game server's (or a download host's) answer.
const std::vector<std::pair<std::string, std::function<void(const std::string& url)>>>& answerReaders() {
    // Each reader makes its own connection, drops the result and reports failure only by throwing.
    // The static lifetime keeps the returned reference valid. Tests compare the name "fetchurl" to
    // leave the download out, so a renamed entry would change what they run.
    static const std::vector<std::pair<std::string, std::function<void(const std::string& url)>>> readers = {
        {"pooled",
         [](const std::string& url) {
             Connection connection = openTCPConnection(url);
             pooledExchange(connection, makerequest("ua", std::nullopt, absolute(url), std::nullopt));
         }},
        {"one-shot", [](const std::string& url) { simpleHTTP(makerequest("ua", std::nullopt, absolute(url), {})); }},
        {"fetchurl", [](const std::string& url) { fetchurl(absolute(url)); }},
    };
    return readers;
}

// Nothing of an answer is read without bound: each case would grow the process until the server
// stopped, which it does not.
TEST(AnswerLimits, OversizedAnswersFailAtTheLimit) {
    // Far above the time a size limit takes to reach, even under the thread checker on a busy
    // machine (seconds for 64 MiB).
    ScopedLimit silence(timeLimits.serverSilence, 30s);
    // fetchurl runs under this limit instead of the server ones, so it has to be raised as well.
    ScopedLimit download(timeLimits.download, 30s);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // 64 KiB is 10000 in hexadecimal, the chunk size written in front of this block in the
    // "endless chunks" case.
    const std::string block(64 * 1024, 'x');
    struct Case {
        std::string name;
        std::string head;
        std::string piece;
    };
    // Each case grows a different part of the answer: status line, header line, number of headers,
    // announced or unannounced body, one huge chunk or many, size line, trailers. Pieces without a
    // line end keep one line growing, while pieces with one add lines. 100000000 and FFFFFFFF
    // (4294967295) both exceed the 67108864 bytes of 64 MiB.
    for (const Case& c : std::vector<Case>{
             {"an endless status line", "HTTP/1.1 200 ", block},
             {"an endless header line", ok + "X-Long: ", block},
             {"endless header lines", ok, "X-Header: a value\r\n"},
             {"a length over 64 MiB", ok + "Content-Length: 100000000\r\n\r\n", block},
             {"a body without length", ok + "\r\n", block},
             {"endless chunks", chunked, "10000\r\n" + block + "\r\n"},
             {"a chunk over 64 MiB", chunked + "FFFFFFFF\r\n", block},
             {"an endless chunk-size line", chunked, std::string(1000, '1')},
             {"endless trailers", chunked + "0\r\n", "X-Trailer: a value\r\n"},
         }) {
        for (const auto& [exchange, read] : answerReaders()) {
            SCOPED_TRACE(c.name + ", " + exchange);
            TestServer server = endlessServer(c.head, c.piece);
            const auto start = std::chrono::steady_clock::now();
            testing::internal::CaptureStdout();
            try {
                read(server.url());
                ADD_FAILURE() << "read whole";
            } catch (const IoUserError& e) {
                EXPECT_NE(std::string(e.what()).find("longer than the limit of"), std::string::npos) << e.what();
            }
            // Ends the capture; the text, such as the warning about a missing length, does not
            // matter here.
            testing::internal::GetCapturedStdout();
            // Below both 30 s limits set above, so a run that ended by waiting would show.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "failed by a time limit, not a size limit";
        }
    }
}

// The counterpart of the oversized cases: a header line of more than 65000 bytes and a body of
// exactly maxAnswerBody bytes must both pass, so the limits cannot be set too low or be off by one
// at the body.
TEST(AnswerLimits, AnswersUpToTheLimitsAreRead) {
    const std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(65000, 'a') + "\r\n";
    const std::string body(maxAnswerBody, 'b');
    TestServer server(
        TestServer::answerEach(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    for (const auto& [exchange, read] : answerReaders()) {
        SCOPED_TRACE(exchange);
        EXPECT_NO_THROW(read(server.url()));
    }
}

// A status is nowhere near 8 MiB: an api.php answer over that fails, where a page of its size is
// read whole.
TEST(AnswerLimits, AnApiAnswerOverEightMiBFails) {
    struct Case {
        std::string path;
        uint64_t size;
        bool read;
    };
    // The same size, one byte over the api.php limit, fails for api.php and passes for main.php,
    // so the path decides which limit applies. An answer of exactly the limit is still read.
    for (const Case& c : std::vector<Case>{
             {"api.php?what=status", maxApiAnswerBody, true},
             {"api.php?what=status", maxApiAnswerBody + 1, false},
             {"main.php", maxApiAnswerBody + 1, true},
         }) {
        TestServer server(TestServer::answerEach("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) +
                                                 "\r\n\r\n" + std::string(c.size, 'b')));
        for (const auto& [exchange, read] : answerReaders()) {
            SCOPED_TRACE(c.path + " of " + std::to_string(c.size) + " bytes, " + exchange);
            try {
                read(server.url() + c.path);
                // Checked on both ways out: a read that should have failed is caught here, a
                // failure that should have been a read in the handler below.
                EXPECT_TRUE(c.read);
            } catch (const IoUserError& e) {
                EXPECT_FALSE(c.read);
                EXPECT_NE(std::string(e.what()).find("a body longer than the limit of 8388608 bytes"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}

// A server that sends a byte now and then keeps each wait short, but the whole answer must
// arrive within its limit of the request's writing.
TEST(GameServerTimeLimit, ATricklingAnswerFailsAtTheAnswerLimit) {
    ScopedLimit answer(timeLimits.serverAnswer, 400ms);
    TestServer trickling([](loopback::ServedConnection& connection, TestServer&) {
        if (!connection.readRequest()) return;
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        // All hundred bytes would take about 5 s, and each wait is only 50 ms, so a limit on
        // silence alone would let this run on. The failing send ends the loop once the client has
        // left.
        for (int i = 0; i < 100 && connection.send("x"); ++i) std::this_thread::sleep_for(50ms);
    });
    for (const auto& [exchange, read] : answerReaders()) {
        if (exchange == "fetchurl") continue;  // a download has a time limit of its own
        SCOPED_TRACE(exchange);
        const auto start = std::chrono::steady_clock::now();
        try {
            read(trickling.url());
            ADD_FAILURE() << "read whole";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::timed_out);
            EXPECT_NE(std::string(e.what()).find("answer was not complete within 400 ms"), std::string::npos)
                << e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the answer limit was really waited out; the upper one lies
        // far below the 5 s of the whole answer.
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 1500ms);
    }
}

// A server that answers "100 Continue" without end must not hold the page worker for ever.
TEST(InterimAnswers, SixteenAreTakenAndASeventeenthFailsTheExchange) {
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The last count that passes and the first that fails.
    for (int interims : {16, 17}) {
        TestServer server(TestServer::answerEach([&] {
            std::string bytes;
            // 102 and 100 alternate, starting with 102, so 16 means eight of each. A count kept
            // per code would not reach the limit at 17, which is nine and eight.
            for (int i = 0; i < interims; ++i) bytes += i % 2 ? interim : "HTTP/1.1 102 Processing\r\n\r\n";
            return bytes + answer;
        }()));
        for (const auto& [exchange, read] : answerReaders()) {
            SCOPED_TRACE(exchange + ", " + std::to_string(interims) + " interim answers");
            try {
                read(server.url());
                EXPECT_EQ(interims, 16);
            } catch (const IoUserError& e) {
                EXPECT_EQ(interims, 17);
                EXPECT_NE(std::string(e.what()).find(": more than 16 interim (1xx) answers"), std::string::npos)
                    << e.what();
            }
        }
    }
}

// What each reader of a chunked body makes of these framing bytes after its head: the body, or
// the failure after the reader's name ("receiveHTTP: ", "switchResponse: ", "sendHTTP: ").
std::vector<std::pair<std::string, std::string>> readChunked(const std::string& framing) {
    // Turns a read into one comparable string. Only the part up to the first ": " is cut, so
    // "sendHTTP: chunk data not followed by CRLF" becomes "fails chunk data not followed by CRLF",
    // and a later colon in the message stays. Exceptions of other types pass through and fail the
    // test.
    auto outcome = [](const std::function<std::string()>& read) -> std::string {
        try {
            return "body " + read();
        } catch (const IoUserError& e) {
            return "fails " + e.message().substr(e.message().find(": ") + 2);
        }
    };
    std::vector<std::pair<std::string, std::string>> outcomes;
    outcomes.emplace_back("browser", outcome([&] {
                              // The server side of the program: here the chunked body belongs to a
                              // request read by receiveHTTP, not to an answer.
                              auto [peer, stream] = tcpPair();
                              sendAll(peer.fd(), "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + framing);
                              ::shutdown(peer.fd(), SHUT_WR);
                              OrStreamError<Request> request = receiveHTTP(stream);
                              // A failure returned as a value is rethrown with its text, so that
                              // it goes through the same formatting as the failures that are
                              // thrown.
                              if (auto* failure = std::get_if<StreamError>(&request)) throw IoUserError(failure->text);
                              return std::get<Request>(request).body;
                          }));
    const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + framing;
    // A framing failure leaves readPooled as an exception; if it came as a StreamError value, the
    // get would throw a type that outcome does not catch.
    outcomes.emplace_back("pooled", outcome([&] { return std::get<Response>(readPooled(answer).answer).body; }));
    outcomes.emplace_back(
        "one-shot", outcome([&] {
            TestServer server(TestServer::answerEach(answer));
            return simpleHTTP(makerequest("ua", std::nullopt, absolute(server.url()), std::nullopt)).body;
        }));
    return outcomes;
}

// A size line is hexadecimal digits with an optional extension, and a line end follows the
// data; anything else is no body at all, not the last chunk of an empty one.
TEST(ChunkedFraming, IsStrictOnEverySide) {
    const std::string noSize = "fails a chunk-size line that is no hexadecimal size: ";
    const std::string noLineEnd = "fails chunk data not followed by CRLF";
    struct Case {
        std::string framing;
        std::string outcome;
    };
    // Leading zeros, either letter case and a bare "\n" after a size line are accepted: "A" and
    // "a" both mean ten bytes. A sign, a leading blank and "0x", which strtoul would take in base
    // 16, are refused, as are a trailing blank, an empty line and a second "\r". After the data
    // nothing but "\r\n" will do: a lone "\r", a lone "\n" or the next size straight away fails.
    for (const Case& c : std::vector<Case>{
             {"5\r\nhello\r\n0\r\n\r\n", "body hello"},
             {"5;name=value\r\nhello\r\n4;x\r\n abc\r\n0;end\r\n\r\n", "body hello abc"},
             {"0005\nhello\r\nA\n0123456789\r\n0\n\n", "body hello0123456789"},
             {"a\r\n0123456789\r\n0\r\n\r\n", "body 0123456789"},
             {"zz\r\nhello\r\n0\r\n\r\n", noSize + "\"zz\\r\\n\""},
             {"-5\r\nhello\r\n0\r\n\r\n", noSize + "\"-5\\r\\n\""},
             {" 5\r\nhello\r\n0\r\n\r\n", noSize + "\" 5\\r\\n\""},
             {"5 \r\nhello\r\n0\r\n\r\n", noSize + "\"5 \\r\\n\""},
             {"0x5\r\nhello\r\n0\r\n\r\n", noSize + "\"0x5\\r\\n\""},
             {"\r\nhello\r\n0\r\n\r\n", noSize + "\"\\r\\n\""},
             {"5\r\r\nhello\r\n0\r\n\r\n", noSize + "\"5\\r\\r\\n\""},
             {"5\r\nhelloXY\r\n0\r\n\r\n", noLineEnd},
             {"5\r\nhello\r0\r\n\r\n", noLineEnd},
             {"5\r\nhello0\r\n\r\n", noLineEnd},
             {"5\r\nhello\n0\r\n\r\n", noLineEnd},
         }) {
        for (const auto& [reader, outcome] : readChunked(c.framing)) {
            // The framing is printed in escaped form, since its control characters would garble
            // the trace.
            SCOPED_TRACE(reader + ": " + printValue(c.framing));
            EXPECT_EQ(outcome, c.outcome);
        }
    }
}

// A server that drops the connection's SYNs holds no exchange longer than the connect limit.
TEST(GameServerTimeLimit, ConnectingGivesUpAtTheConnectLimit) {
    ScopedLimit connect(timeLimits.serverConnect, 300ms);
    // Serves both readers in turn, since neither connection is ever completed.
    loopback::FullListener full;
    const std::string url = "http://127.0.0.1:" + std::to_string(full.port) + "/";
    for (const auto& [exchange, read] : answerReaders()) {
        if (exchange == "fetchurl") continue;  // a download has a time limit of its own
        SCOPED_TRACE(exchange);
        const auto start = std::chrono::steady_clock::now();
        try {
            read(url);
            ADD_FAILURE() << "connected";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::timed_out);
            // The text tells this limit from the others, which raise the same timed_out code.
            EXPECT_NE(std::string(e.what()).find("no connection within 300 ms"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

}  // namespace
}  // namespace quelvane
