// Decompression of the compressed detailed logs.
#include <algorithm>
#include <climits>
#include <stdexcept>

#include <bzlib.h>

#include "LogParser.h"

namespace quelvane {

namespace {

std::string faultOf(int rc) {
    switch (rc) {
        case BZ_DATA_ERROR_MAGIC: return "the data is not bzip2 data";
        case BZ_DATA_ERROR: return "the data is corrupt";
        case BZ_MEM_ERROR: return "out of memory";
        default: return "libbz2 error " + std::to_string(rc);
    }
}

[[noreturn]] void fail(const std::string& fault) { throw std::runtime_error("bzip2 decompression: " + fault); }

// One decompression stream, ended however its use ends.
class DecompressionStream {
public:
    DecompressionStream() {
        if (int rc = BZ2_bzDecompressInit(&stream_, 0, 0); rc != BZ_OK) fail(faultOf(rc));
    }
    DecompressionStream(const DecompressionStream&) = delete;
    DecompressionStream& operator=(const DecompressionStream&) = delete;
    ~DecompressionStream() { BZ2_bzDecompressEnd(&stream_); }

    // Decompresses the stream that begins the data onto `out`; gives the bytes it took.
    size_t decompress(std::string_view data, std::string& out) {
        char buffer[1 << 16];
        size_t fed = 0;
        for (;;) {
            if (stream_.avail_in == 0 && fed < data.size()) {
                // The whole data at once would overflow libbz2's unsigned count on a huge file.
                const size_t piece = std::min<size_t>(data.size() - fed, UINT_MAX);
                stream_.next_in = const_cast<char*>(data.data() + fed);
                stream_.avail_in = static_cast<unsigned int>(piece);
                fed += piece;
            }
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            const int rc = BZ2_bzDecompress(&stream_);
            out.append(buffer, sizeof buffer - stream_.avail_out);
            if (rc == BZ_STREAM_END) return fed - stream_.avail_in;
            if (rc != BZ_OK) fail(faultOf(rc));
            // Room for output was left, so the stream wants input that is not there.
            if (stream_.avail_out != 0 && stream_.avail_in == 0 && fed == data.size())
                fail("the data ends inside a bzip2 stream");
        }
    }

private:
    bz_stream stream_{};
};

}  // namespace

std::string decompressBzip2(std::string_view data) {
    std::string text;
    // As bzip2 itself reads a file, streams written one after another decompress one after another.
    do {
        data.remove_prefix(DecompressionStream().decompress(data, text));
    } while (!data.empty());
    return text;
}

}  // namespace quelvane
