// TLS to the game server and the download hosts: OpenSSL under the system's own HTTP, with the
// server's certificate and name verified.
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/WireFormat.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// The reason of the oldest error of this thread's OpenSSL queue, which is emptied; empty when
// there is none.
std::string takeTlsError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "";
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The store's lookups in the system's CA directory fill a cache that OpenSSL does not guard for
// its readers (ThreadSanitizer shows the race of two handshakes), so certificates are verified
// one at a time. Verifying takes no network time.
int verifyOneAtATime(X509_STORE_CTX* store, void*) {
    static auto& mutex = *new std::mutex;  // never destroyed: openings run on detached threads
    std::lock_guard lock(mutex);
    return X509_verify_cert(store);
}

Context makeContext(const std::optional<std::string>& caFile) {
    initOpenSsl();
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw std::runtime_error("TLS: no context: " + takeTlsError());
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context.get(), verifyOneAtATime, nullptr);
    // Servers often close without the close alert; the end of an answer is framed by HTTP.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
        throw std::runtime_error("TLS: the system's CA store cannot be used: " + takeTlsError());
    if (caFile && SSL_CTX_load_verify_locations(context.get(), caFile->c_str(), nullptr) != 1)
        throw IoUserError("QUELVANE_CA_FILE " + printValue(*caFile) + " cannot be used: " + takeTlsError());
    return context;
}

// One context per value of the CA file setting, shared by every connection and never destroyed,
// since connections may still open on detached threads while the process exits; the setting is
// read for each connection.
SSL_CTX* sharedContext() {
    static auto& mutex = *new std::mutex;
    static auto& contexts = *new std::map<std::optional<std::string>, Context>;
    const std::optional<std::string> caFile = lookupEnvVar("QUELVANE_CA_FILE");
    std::lock_guard lock(mutex);
    Context& context = contexts[caFile];
    if (!context) context = makeContext(caFile);
    return context.get();
}

// Why a handshake failed, as far as OpenSSL tells.
std::string handshakeFailure(SSL* ssl, int result, int savedErrno) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    }
    std::string queued = takeTlsError();
    if (!queued.empty()) return queued;
    if (SSL_get_error(ssl, result) == SSL_ERROR_SYSCALL && savedErrno != 0) return errnoText(savedErrno);
    return "the server closed the connection";
}

// A transfer's outcome from SSL_read_ex or SSL_write_ex.
http::Transfer transferOutcome(SSL* ssl, int result, size_t moved, const char* what) {
    if (result == 1) return {moved, 0};
    const int savedErrno = errno;
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_ZERO_RETURN: return {0, 0};
        case SSL_ERROR_WANT_READ: return {0, POLLIN};
        case SSL_ERROR_WANT_WRITE: return {0, POLLOUT};
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (savedErrno == 0) return {0, 0};
            throw std::system_error(savedErrno, std::generic_category(), what);
        default: throw IoUserError(std::string(what) + ": " + takeTlsError());
    }
}

}  // namespace

TlsSession::~TlsSession() { SSL_free(ssl_); }

void Connection::startTls(const std::string& host, const std::string& peer) {
    const std::string failed = "TLS handshake with " + peer + " failed: ";
    SSL* ssl = SSL_new(sharedContext());
    if (ssl == nullptr) throw IoUserError(failed + takeTlsError());
    tls_ = std::make_unique<TlsSession>(ssl);
    // OpenSSL reads and writes the socket itself; without blocking, every wait goes through
    // await() and so keeps the connection's limits.
    const int flags = ::fcntl(socket_.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK) != 0) raiseErrno(failed + "fcntl");
    if (SSL_set_fd(ssl, socket_.fd()) != 1) throw IoUserError(failed + takeTlsError());
    in_addr numeric{};
    const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &numeric) == 1;
    // A name is sent by SNI and checked against the certificate's names; an address (which SNI
    // cannot carry) against its addresses.
    // (SSL_set_tlsext_host_name is this call behind a C cast.)
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                                 : SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                            const_cast<char*>(host.c_str())) == 1 &&
                                       SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) throw IoUserError(failed + "unusable host " + printValue(host) + ": " + takeTlsError());
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(ssl);
        if (result == 1) return;
        const int savedErrno = errno;
        switch (SSL_get_error(ssl, result)) {
            case SSL_ERROR_WANT_READ: await(POLLIN); break;
            case SSL_ERROR_WANT_WRITE: await(POLLOUT); break;
            default: throw IoUserError(failed + handshakeFailure(ssl, result, savedErrno));
        }
    }
}

namespace http {

Transfer tlsRead(TlsSession& tls, char* into, size_t size) {
    ERR_clear_error();
    errno = 0;
    size_t moved = 0;
    const int result = SSL_read_ex(tls.get(), into, size, &moved);
    return transferOutcome(tls.get(), result, moved, "TLS read");
}

Transfer tlsWrite(TlsSession& tls, const char* from, size_t size) {
    ERR_clear_error();
    errno = 0;
    size_t moved = 0;
    const int result = SSL_write_ex(tls.get(), from, size, &moved);
    return transferOutcome(tls.get(), result, moved, "TLS write");
}

}  // namespace http

}  // namespace quelvane
