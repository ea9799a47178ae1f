// Hashes in an exit handler that runs after any that OpenSSL registers at its first use, as a
// detached thread may while the process exits. Ends with status 0 when the hash is right.
#include <cstdlib>

#include "ZeV/Util.h"

int main() {
    std::atexit([] { std::_Exit(quelvane::md5Hex("abc") == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 3); });
    (void)quelvane::md5Hex("");
    return 1;
}
