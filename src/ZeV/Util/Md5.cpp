// MD5 digests through OpenSSL, and OpenSSL readied once for the process.
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ZeV/Util.h"

namespace quelvane {

void initOpenSsl() {
    // The static runs this once, even when threads arrive together, and keeps a failure, so later
    // calls throw too. Without an exit handler OpenSSL is not torn down under threads still
    // running at the exit.
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    if (!ready) throw std::runtime_error("OpenSSL cannot be initialised");
}

std::string md5Hex(std::string_view bytes) {
    initOpenSsl();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("md5Hex: EVP_Digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The high half of each byte comes first: 10 gives "0a", and the 16 bytes of MD5 give 32
    // digits.
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace quelvane
