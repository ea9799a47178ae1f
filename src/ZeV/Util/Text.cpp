// Bytes as text: hexadecimal digits, ASCII lower case, HTML escaping, numbers with separators.
#include <stdexcept>

#include "ZeV/Util.h"

namespace quelvane {

// Each letter range counts on from 10, so 'b' and 'B' both give 11; -1 marks a character that is
// no digit.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// One pass over the input, so the "&" that a replacement brings in is not escaped again.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

int64_t readCommaNumber(std::string_view text) {
    std::string digits;
    // Commas are dropped wherever they stand: "1,234" is read as 1234.
    for (char c : text)
        if (c != ',') digits += c;
    std::optional<int64_t> number = maybeRead<int64_t>(digits);
    if (!number) throw std::runtime_error("readCommaNumber: not a whole number: " + std::string(text));
    return *number;
}

}  // namespace quelvane
