// As in the proxy, threads of the code under test (connection openings among them) are still
// running when the test program ends. OpenSSL's cleanup at the exit would free what they use, so
// the program's first use of OpenSSL leaves it out: this one, made before any other static
// initializer runs (some compute MD5 digests). The proxy's own exit (std::_Exit) skips it too.
#include <openssl/crypto.h>

namespace {

struct CleanupLeftOut {
    CleanupLeftOut() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
};

__attribute__((init_priority(101))) const CleanupLeftOut cleanupLeftOut;

}  // namespace
