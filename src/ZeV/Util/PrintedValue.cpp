// The printed-value notation outside its templates: texts printed with their escapes, and the
// reader's tokens, texts and whole numbers.
#include "ZeV/Util/PrintedValue.h"

#include <array>

#include "ZeV/Util.h"

namespace quelvane {

namespace {

// The ASCII names of the characters 0 to 31; 127 is DEL.
constexpr std::array<std::string_view, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
constexpr unsigned char kDel = 127;
constexpr unsigned char kShiftOut = 14;
// The letter escapes of the characters 7 to 13.
constexpr std::string_view kLetterEscapes = "abtnvfr";
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte that the notation writes as it is, without an escape.
bool standsForItself(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 32 && byte < kDel && c != '"' && c != '\\';
}

bool isIdentifierChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\'';
}

// The digit's value in the base, or -1.
int digitValue(char c, int base) {
    int value = hexDigitValue(c);
    // hexDigitValue knows digits up to 15, so those too large for the base are refused here: "9"
    // in base 8 gives -1. Its own -1 is below every base and passes through.
    return value < base ? value : -1;
}

// A code point up to 255 is that byte; above it (only files of other programs hold such
// escapes), its UTF-8 bytes. Surrogates have no UTF-8 form.
bool appendCodePoint(std::string& out, std::uint32_t code) {
    auto byte = [&out](std::uint32_t b) { out += static_cast<char>(b); };
    // printText escapes byte by byte, so "\233" must come back as the single byte 233, not as the
    // two UTF-8 bytes of that code point.
    if (code <= 0xFF) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | (code >> 6));
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        // For example 0x20AC gives 0xE2, 0x82, 0xAC.
        byte(0xE0 | (code >> 12));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | (code >> 18));
        byte(0x80 | ((code >> 12) & 0x3F));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
    return true;
}

// A numeric escape at pos: at least one digit of the base; nothing beyond the last code point.
bool numericEscape(std::string_view text, std::size_t& pos, int base, std::string& out) {
    std::uint32_t code = 0;
    std::size_t start = pos;
    for (int digit; pos < text.size() && (digit = digitValue(text[pos], base)) >= 0; ++pos) {
        code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        // Checked after each digit, so the number never overflows: at most 0x10FFFF goes into the
        // next round, and that times 16 plus 15 still fits in 32 bits.
        if (code > kMaxCodePoint) return false;
    }
    return pos > start && appendCodePoint(out, code);
}

// A control name at pos; of SO and SOH the longer one that is there.
bool namedEscape(std::string_view text, std::size_t& pos, std::string& out) {
    std::string_view rest = text.substr(pos);
    std::size_t length = 0;
    int code = -1;
    auto consider = [&](std::string_view name, int c) {
        // Only a strictly longer name replaces the one found. At "SOH" code 1 is found first with
        // length 3, and the later "SO" with length 2 does not displace it.
        if (name.size() > length && rest.starts_with(name)) {
            length = name.size();
            code = c;
        }
    };
    for (std::size_t c = 0; c < kControlNames.size(); ++c) consider(kControlNames[c], static_cast<int>(c));
    consider("DEL", kDel);
    if (code < 0) return false;
    out += static_cast<char>(code);
    pos += length;
    return true;
}

// The escape after a backslash, pos at the character after it.
bool escape(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size()) return false;
    char c = text[pos];
    if (std::size_t letter = kLetterEscapes.find(c); letter != std::string_view::npos) {
        // The position in kLetterEscapes is the distance from 7: "n" stands at 3 and gives 10, the
        // line feed.
        out += static_cast<char>(7 + letter);
        ++pos;
        return true;
    }
    switch (c) {
        case '"':
        case '\\':
            out += c;
            ++pos;
            return true;
        case '&':  // the empty escape
            ++pos;
            return true;
        case 'o': ++pos; return numericEscape(text, pos, 8, out);
        case 'x': ++pos; return numericEscape(text, pos, 16, out);
        default: break;
    }
    if (isDigit(c)) return numericEscape(text, pos, 10, out);
    if (isSpace(c)) {  // a gap: white space between two backslashes stands for nothing
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != '\\') return false;
        ++pos;
        return true;
    }
    return namedEscape(text, pos, out);
}

}  // namespace

void printText(std::string& out, std::string_view text) {
    // Room for the text at once, and for the few characters of the list or pair around it: grown
    // piece by piece, a large one would leave the smaller pieces in the heap of the thread that
    // printed it (and one more would copy all that came before).
    out.reserve(out.size() + text.size() + 16);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes that stand for themselves go in a run at a time: a page is mostly such bytes.
        std::size_t plainEnd = i;
        while (plainEnd < text.size() && standsForItself(text[plainEnd])) ++plainEnd;
        out.append(text.substr(i, plainEnd - i));
        if ((i = plainEnd) == text.size()) break;
        auto c = static_cast<unsigned char>(text[i]);
        bool nextIsDigit = i + 1 < text.size() && isDigit(text[i + 1]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 7 && c <= 13) {
            out += '\\';
            out += kLetterEscapes[c - 7];
        } else if (c < 32) {
            out += '\\';
            out += kControlNames[c];
            // "\SOH" would read as one character.
            if (c == kShiftOut && i + 1 < text.size() && text[i + 1] == 'H') out += "\\&";
        } else if (c == kDel) {
            out += "\\DEL";
        } else {
            out += '\\';
            out += std::to_string(c);
            // A digit after it would read as part of the number.
            if (nextIsDigit) out += "\\&";
        }
    }
    out += '"';
}

std::string typeArgumentName(const std::string& name) {
    // A space marks a name with arguments, unless it already has brackets of its own: "Maybe
    // Integer" is wrapped, "[Maybe Integer]" is not. The search comes first, so front() is not
    // reached for an empty name.
    bool applied = name.find(' ') != std::string::npos && name.front() != '[' && name.front() != '(';
    return applied ? "(" + name + ")" : name;
}

std::size_t PrintedReader::afterSpace() const {
    // Works on a copy of the position, so the callers can look ahead and leave pos_ alone when
    // their token is missing.
    std::size_t p = pos_;
    while (p < text_.size() && isSpace(text_[p])) ++p;
    return p;
}

bool PrintedReader::token(char c) {
    std::size_t p = afterSpace();
    if (p >= text_.size() || text_[p] != c) return false;
    pos_ = p + 1;
    return true;
}

bool PrintedReader::word(std::string_view name) {
    std::size_t p = afterSpace();
    std::string_view rest = text_.substr(p);
    // The character after the name is checked too, so "Just" is not found in "Justice" but is
    // found in "Just(".
    if (!rest.starts_with(name) || (rest.size() > name.size() && isIdentifierChar(rest[name.size()]))) return false;
    pos_ = p + name.size();
    return true;
}

std::size_t PrintedReader::openParens() {
    std::size_t n = 0;
    while (token('(')) ++n;
    return n;
}

std::size_t PrintedReader::closeParens(std::size_t n) {
    while (n > 0 && token(')')) --n;
    // This is the number still missing, not the number consumed: asked for 3 with "))" ahead, it
    // gives 1.
    return n;
}

std::optional<std::string> PrintedReader::text() {
    std::size_t p = afterSpace();
    if (p >= text_.size() || text_[p] != '"') return std::nullopt;
    ++p;
    std::string out;
    for (;;) {
        // The text ended before its closing quote. Like a bad escape, this gives nothing and
        // leaves pos_ at its old place.
        if (p >= text_.size()) return std::nullopt;
        char c = text_[p++];
        if (c == '"') break;
        if (c != '\\') {
            out += c;
        } else if (!escape(text_, p, out)) {
            return std::nullopt;
        }
    }
    pos_ = p;
    return out;
}

std::optional<std::pair<bool, std::uint64_t>> PrintedReader::wholeNumber(bool minusAllowed) {
    std::size_t p = afterSpace();
    bool negative = minusAllowed && p < text_.size() && text_[p] == '-';
    if (negative) {
        ++p;
        while (p < text_.size() && isSpace(text_[p])) ++p;
    }
    if (p >= text_.size() || !isDigit(text_[p])) return std::nullopt;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; p < text_.size() && isDigit(text_[p]); ++p) {
        auto digit = static_cast<std::uint64_t>(text_[p] - '0');
        // Tested before multiplying, as the product itself could wrap around. After
        // 1844674407370955161 a digit 5 just reaches the 64-bit maximum and is taken, while a 6 is
        // refused.
        if (magnitude > (kMax - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    pos_ = p;
    // The sign stays apart from the magnitude, because the smallest signed 64-bit number has a
    // magnitude that its own type cannot hold. The caller checks the range of its type.
    return std::pair(negative, magnitude);
}

}  // namespace quelvane
