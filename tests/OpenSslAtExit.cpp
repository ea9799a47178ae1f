// As in the proxy, threads of the code under test (connection openings among them) are still
// running when the test program ends. OpenSSL's cleanup at the exit would free what they use,
// so the first use of OpenSSL, here before any test, leaves it out; the proxy's own exit
// (std::_Exit) skips it as well.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool cleanupLeftOut = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
