// The regular-expression pattern pass and matching: the input is a pattern, a NUL and the text
// (without a NUL, the input is both). Any pattern matches or is refused with an error; and with a
// backslash before each of its bytes, the pattern matches its own bytes wherever they stand.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ZeV/Util.h"

using namespace quelvane;

namespace {

// Whether compiling the pattern may cost what glibc's own engine makes of it rather than what
// the pattern pass does: repetitions stacked on repetitions, repeat counts above 9, more than
// three groups, long patterns. Their time and memory grow exponentially in glibc's regcomp, or in
// its regexec's search for the groups' bounds; the system's own patterns have none of them.
bool costlyForGlibc(std::string_view pattern) {
    if (pattern.size() > 64 || std::count(pattern.begin(), pattern.end(), '(') > 3) return true;
    for (size_t i = 1; i < pattern.size(); ++i) {
        const bool repeats = std::string_view("*+?}").find(pattern[i - 1]) != std::string_view::npos;
        if (repeats && std::string_view("*+?{").find(pattern[i]) != std::string_view::npos) return true;
        if (std::isdigit(static_cast<unsigned char>(pattern[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(pattern[i])))
            return true;
    }
    return false;
}

// Occurrences that do not overlap, from left to right.
size_t occurrences(std::string_view literal, std::string_view text) {
    size_t count = 0;
    for (size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + literal.size()))
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string pattern(input.substr(0, nul));
    // A text of its own, as every caller's is: the sanitizer's regexec reads up to a NUL, although
    // REG_STARTEND bounds glibc's own reading.
    const std::string text(nul == std::string_view::npos ? input : input.substr(nul + 1));
    try {
        if (!costlyForGlibc(pattern)) matchAll(pattern, text);
    } catch (const std::runtime_error&) {
        // a pattern the engine refuses
    }
    if (pattern.empty()) return 0;
    std::string literal;
    for (char c : pattern) literal += {'\\', c};
    if (matchAll(literal, text).size() != occurrences(pattern, text)) std::abort();
    return 0;
}
