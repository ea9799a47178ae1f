// bzip2 for the tests of compressed logs: bytes it cannot shrink much, and decompression.
#pragma once

#include <bzlib.h>

#include <random>
#include <stdexcept>
#include <string>

namespace quelvane {

// The same bytes every time, which bzip2 cannot shrink much, so that their copy takes many pieces.
inline std::string incompressibleBytes(size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// The bytes of one bzip2 stream; a std::runtime_error when they are none.
inline std::string bunzip(const std::string& compressed) {
    for (unsigned size = 1 << 16;; size *= 2) {
        std::string out(size, '\0');
        unsigned length = size;
        const int code = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(compressed.data()),
                                                    static_cast<unsigned>(compressed.size()), 0, 0);
        if (code == BZ_OK) return out.substr(0, length);
        if (code != BZ_OUTBUFF_FULL) throw std::runtime_error("not a bzip2 stream: " + std::to_string(code));
    }
}

}  // namespace quelvane
