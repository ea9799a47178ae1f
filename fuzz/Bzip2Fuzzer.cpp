// The reader of compressed detailed logs: any bytes decompress or are refused with an error.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "LogParser.h"

using namespace quelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        decompressBzip2(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
