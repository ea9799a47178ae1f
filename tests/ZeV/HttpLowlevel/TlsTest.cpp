// Game-server connections over TLS: pages, pooled connections and downloads over https against
// the stand-in serving a certificate of the test CA, the servers whose certificate or handshake
// must be refused, and a write to a server that has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "Limits.h"
#include "Platform.h"
#include "support/EnvVar.h"
#include "support/Eventually.h"
#include "support/Loopback.h"
#include "support/ScopedLimit.h"
#include "support/ScopedSignal.h"
#include "support/StandinServer.h"
#include "support/TestCertificates.h"
#include "ZeV/Http.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/ConnectionPool.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using loopback::TestServer;
using namespace std::chrono_literals;

const std::string userAgent = "quelvane/test (linux) TestBrowser/1.0";

class TlsExchanges : public testing::Test {
protected:
    ScopedEnv trusted{"QUELVANE_CA_FILE", testCertificates().caFile};
};

std::string httpsUrl(const std::string& host, int port) { return "https://" + host + ":" + std::to_string(port) + "/"; }

FetchParams sessionAt(const std::string& base) {
    return FetchParams{"PHPSESSID=abc123", userAgent, mkuri(base), connmanager(base)};
}

TEST_F(TlsExchanges, PagesAndDownloadsOverHttps) {
    StandinServer server(testCertificates().localhost.standinArgs());
    // By name (sent by SNI) and by address: the certificate names both.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const std::string base = httpsUrl(host, server.port());
        server.reset();
        FetchParams params = sessionAt(base);
        FetchResult pooled = fetchpipe(mkuri("/main.php"), std::nullopt, params);
        EXPECT_NE(pooled.pageText.find("<p>Testchar</p>"), std::string::npos) << pooled.pageText;
        EXPECT_EQ(pooled.finalUri, mkuri(base + "main.php"));
        FetchResult single = fetchsingle(mkuri("/main.php"), std::nullopt, params, false);
        EXPECT_EQ(single.pageText, pooled.pageText);
        EXPECT_EQ(fetchurl(mkuri(base + "favicon.ico")), std::string("\x00\x00\x01\x00\x00\x00", 6));

        const nlohmann::json entries = server.journal();
        ASSERT_EQ(entries.size(), 3u);
        for (const auto& entry : entries)
            for (const auto& header : entry["headers"])
                if (header[0] == "Host") {
                    EXPECT_EQ(header[1], host + ":" + std::to_string(server.port()));
                }
    }
}

// TLS connections wait in the pool like plain ones: opened and through the handshake before the
// page is asked for, and still taken after the server's session tickets have arrived on them.
TEST_F(TlsExchanges, APooledPageGoesOutOnATlsConnectionOpenedBeforeIt) {
    StandinServer server(testCertificates().localhost.standinArgs());
    FetchParams params = sessionAt(httpsUrl("localhost", server.port()));
    const auto poolFull = std::chrono::steady_clock::now() + 5s;
    while (server.connections().size() < 5 && std::chrono::steady_clock::now() < poolFull)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.connections().size(), 5u);
    std::this_thread::sleep_for(300ms);
    const double fetchStarted =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    for (int page = 0; page < 3; ++page) fetchpipe(mkuri("/main.php"), std::nullopt, params);

    const nlohmann::json entries = server.journal();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) EXPECT_LT(entry["accepted"].get<double>(), fetchStarted);
}

// A server that cannot show a certificate the store trusts for the host is never sent a request:
// each attempt prints its reason, and the page fails with it.
TEST_F(TlsExchanges, UntrustedServersAreRefusedWithTheReason) {
    StandinServer otherName(testCertificates().otherName.standinArgs());
    StandinServer selfSigned(testCertificates().selfSigned.standinArgs());
    // A plain HTTP server answers the client's hello as a bad request.
    TestServer plain([](loopback::ServedConnection& connection, TestServer&) {
        if (connection.receiveMore()) connection.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    // Reads the client's hello, then goes away.
    TestServer closing([](loopback::ServedConnection& connection, TestServer&) { connection.receiveMore(); });
    struct Case {
        std::string name;
        int port;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {"a certificate for another name", otherName.port(), "certificate verify failed: hostname mismatch"},
             {"a self-signed certificate", selfSigned.port(), "certificate verify failed: self-signed certificate"},
             {"a plain HTTP server", plain.port(), "wrong version number"},
             {"a server that closes during the handshake", closing.port(), "failed: "},
         }) {
        SCOPED_TRACE(c.name);
        const std::string base = httpsUrl("localhost", c.port);
        const std::string failure = "TLS handshake with localhost:" + std::to_string(c.port) + " failed: ";
        for (const auto& [exchange, fetch] : std::vector<std::pair<std::string, std::function<void()>>>{
                 {"pooled", [&] { fetchpipe(mkuri("/main.php"), std::nullopt, sessionAt(base)); }},
                 {"download", [&] { fetchurl(mkuri(base + "favicon.ico")); }},
             }) {
            SCOPED_TRACE(exchange);
            std::string raised = "nothing";
            testing::internal::CaptureStdout();
            try {
                fetch();
            } catch (const IoUserError& e) {
                raised = e.message();
            } catch (const std::exception& e) {
                raised = std::string("another exception: ") + e.what();
            }
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(raised.find(failure), 0u) << raised;
            EXPECT_NE(raised.find(c.reason), std::string::npos) << raised;
            if (exchange == "pooled") {
                EXPECT_NE(printed.find("connection error: user error (" + failure), std::string::npos) << printed;
            }
        }
    }
    EXPECT_TRUE(otherName.journal().empty());
    EXPECT_TRUE(selfSigned.journal().empty());
}

// Without the test CA the stand-in's certificate has no trusted issuer.
TEST(TlsTrust, OnlyTheStoreAndTheCaFileAreTrusted) {
    ScopedEnv untrusted("QUELVANE_CA_FILE", std::nullopt);
    StandinServer server(testCertificates().localhost.standinArgs());
    try {
        fetchurl(mkuri(httpsUrl("localhost", server.port()) + "favicon.ico"));
        ADD_FAILURE() << "fetched";
    } catch (const IoUserError& e) {
        EXPECT_NE(e.message().find("certificate verify failed: unable to get local issuer certificate"),
                  std::string::npos)
            << e.what();
    }
    ScopedEnv missing("QUELVANE_CA_FILE", "/nonexistent/ca.pem");
    EXPECT_THROW(fetchurl(mkuri(httpsUrl("localhost", server.port()) + "favicon.ico")), IoUserError);
}

// The handshake belongs to opening the connection, and so to its time limit.
TEST_F(TlsExchanges, AServerSilentInTheHandshakeTimesOutAtTheConnectLimit) {
    ScopedLimit connect(timeLimits.serverConnect, 300ms);
    TestServer silent([](loopback::ServedConnection& connection, TestServer&) {
        while (connection.receiveMore()) {
        }
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        openTCPConnection(httpsUrl("localhost", silent.port()));
        ADD_FAILURE() << "connected";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
        EXPECT_NE(std::string(e.what()).find("no TLS handshake within 300 ms"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// OpenSSL writes to the socket itself, so the process ignores SIGPIPE: a write to a TLS
// connection whose peer has gone fails in the writing thread instead of ending the process.
TEST_F(TlsExchanges, AWriteToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    StandinServer server(testCertificates().localhost.standinArgs());
    const ScopedSignal atStart(SIGPIPE, SIG_DFL);  // as a process begins
    platformMain([&] {
        Connection connection = openTCPConnection(httpsUrl("localhost", server.port()));
        connection.write("GET /scenario/reset HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_THROW(connection.waitForInput(), std::system_error) << "the server resets the connection";
        std::optional<std::error_code> failure;
        EXPECT_TRUE(eventually([&] {
            try {
                connection.write(std::string(16384, 'x'));
            } catch (const std::system_error& e) {
                failure = e.code();
            }
            return failure.has_value();
        }));
        EXPECT_EQ(failure, std::make_error_code(std::errc::broken_pipe));
    });
}

}  // namespace
}  // namespace quelvane
