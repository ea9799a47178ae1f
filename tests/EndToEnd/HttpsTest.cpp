// The built proxy with the game server at an https URL: the page road over TLS, and a server
// whose certificate the proxy cannot trust.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ProxyUnderTest.h"
#include "support/TestCertificates.h"

namespace quelvane {
namespace {

using testing::HasSubstr;

// The proxy with the game server at the stand-in's https URL, the test CA trusted, and the
// session "abc123" of Testchar.
void startOverTls(ProxyUnderTest& proxy) {
    proxy.gameUrl = "https://localhost:" + std::to_string(proxy.standin.port()) + "/";
    proxy.extraEnv = {{"QUELVANE_CA_FILE", testCertificates().caFile}};
    installMarkingScripts(proxy.work.path());
    proxy.recordLogin("abc123", "Testchar", 13);
    proxy.start();
}

TEST(HttpsEndToEnd, ThePageRoadRunsOverTls) {
    ProxyUnderTest proxy(testCertificates().localhost.standinArgs());
    startOverTls(proxy);

    ProxyAnswer answer = proxy.request("/inventory.php?which=2", "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_TRUE(answer.body.starts_with("[printer /inventory.php?which=2 state=yes visits=1]"))
        << answer.body.substr(0, 300);
    EXPECT_THAT(answer.body, HasSubstr("<p>Testchar</p>"));
    settledCounts(proxy.standin);
    bool pageFetched = false;
    for (const nlohmann::json& entry : proxy.standin.journal())
        if (entry["target"] == "/inventory.php?which=2") {
            pageFetched = true;
            EXPECT_EQ(entry["headers"][0][1], "localhost:" + std::to_string(proxy.standin.port()));
            EXPECT_EQ(entry["headers"][2][1], "PHPSESSID=abc123");
        }
    EXPECT_TRUE(pageFetched);
}

TEST(HttpsEndToEnd, AnUntrustedCertificateGivesTheErrorAnswer) {
    ProxyUnderTest proxy(testCertificates().selfSigned.standinArgs());
    startOverTls(proxy);

    ProxyAnswer answer = proxy.request("/main.php", "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 ");
    EXPECT_THAT(answer.body, HasSubstr("certificate verify failed: self-signed certificate"));
    EXPECT_THAT(proxy.output(), HasSubstr("connection error: user error (TLS handshake with localhost:"));
    EXPECT_TRUE(proxy.standin.journal().empty());
}

}  // namespace
}  // namespace quelvane
