/*
 * Checks the proxy's answers at two levels: first the fields of the Response that each builder
 * returns, then the bytes that arrive at the other end of a socket when an answer is sent. Both
 * tests run through a table of cases, with a trace that tells which one failed.
 */
#include <gtest/gtest.h>

#include "QuelvaneServer.h"
#include "QuelvaneServer/Connections.h"
#include "support/Loopback.h"

namespace quelvane {
namespace {

using loopback::recvAll;
using loopback::tcpPair;
using namespace std::string_literals;

// The builders require a URI, but no case expects a trace of it in the answer.
const Uri anyUri = *Uri::parseAbsolute("http://127.0.0.1/main.php");
const HeaderPairs standard = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// The first list is taken by value, so the shared constants stay unchanged. Repeated names are
// kept, not merged.
HeaderPairs joined(HeaderPairs first, const HeaderPairs& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(AnswerBuilders, StatusHeadersAndBody) {
    using Builder = Response (*)(std::string, const Uri&, const HeaderPairs&);
    struct Case {
        const char* name;
        Builder builder;
        HeaderPairs given;
        int code;
        HeaderPairs expected;
    };
    // The s suffix carries the length along; a string made from the plain literal would end before
    // the NUL.
    const std::string body = "<p>body \xe9\x00</p>"s;  // bytes pass as they are, NUL too
    // Two cookies under one name show that repeated headers survive, in their order.
    const HeaderPairs redirect = {
        {"Set-Cookie", "PHPSESSID=abc; path=/"}, {"Set-Cookie", "appserver=www1; path=/"}, {"Location", "game.php"}};
    for (const Case& c : std::vector<Case>{
             {"html, no headers", makeHtmlResponse, {}, 200, standard},
             // the caller's Content-Type stays first; the standard pair follows anyway
             {"html, own content type",
              makeHtmlResponse,
              {{"Content-Type", "text/plain"}},
              200,
              joined({{"Content-Type", "text/plain"}}, standard)},
             // names stay as given: no mapping to the usual capitalisation
             {"html, names verbatim",
              makeHtmlResponse,
              {{"x-own", "1"}, {"content-type", "a"}},
              200,
              joined({{"x-own", "1"}, {"content-type", "a"}}, standard)},
             {"chat, no headers", makeHtmlResponseWithHeaders, {}, 200, {}},
             {"chat, own headers only", makeHtmlResponseWithHeaders, {{"X-A", "1"}}, 200, {{"X-A", "1"}}},
             {"redirect", makeRedirectResponse, redirect, 302, joined(redirect, standard)},
         }) {
        SCOPED_TRACE(c.name);
        Response answer = c.builder(body, anyUri, c.given);
        EXPECT_EQ(answer.code, responseCode(c.code));
        // With an empty reason the status line keeps the space after the code, as in "HTTP/1.1 500
        // " below.
        EXPECT_EQ(answer.reason, "");
        EXPECT_EQ(answer.headers, c.expected);
        EXPECT_EQ(answer.body, body);
    }
}

TEST(ServerAnswers, ExactBytesOnTheWire) {
    // The head names no Content-Length, so the end of the connection marks the end of the body.
    const std::string plainHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
    struct Case {
        Response answer;
        std::string bytes;
    };
    for (const Case& c : std::vector<Case>{
             {makeErrorResponse("Not logged in"), "HTTP/1.1 500 \r\n" + plainHead + "Error:\n\nNot logged in"},
             {makeErrorResponse(""), "HTTP/1.1 500 \r\n" + plainHead + "Error:\n\n"},
             {makeLoadingResponse(),
              "HTTP/1.1 503 \r\n" + plainHead + "Error: Quelvane is still loading data files. Try again in a minute."},
         }) {
        SCOPED_TRACE(c.bytes);
        auto [peer, stream] = tcpPair();
        sendresponse(stream, c.answer);
        // Closing before the read gives the peer its end of data. The answers are short enough to
        // wait in the socket's buffers, so one thread can send first and read afterwards.
        closeStream(stream);
        EXPECT_EQ(recvAll(peer.fd()), c.bytes);
    }
}

}  // namespace
}  // namespace quelvane
