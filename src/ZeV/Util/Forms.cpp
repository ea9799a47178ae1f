// URIs from fixed texts, and form parameters: encoding, decoding and lookup.
#include <cstring>
#include <stdexcept>

#include "ZeV/Util.h"

namespace quelvane {

namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Throws with the text in the message when it does not parse, so the caller gets a Uri without
// checking.
Uri mkuri(const std::string& text) {
    std::optional<Uri> uri = Uri::parseReference(text);
    if (!uri) throw std::runtime_error("mkuri: not a URI reference: " + text);
    return *uri;
}

// Works on bytes, so a character of several UTF-8 bytes becomes several escapes: "é" gives
// "%C3%A9". "&", "=", "+" and "%" are escaped too, which keeps them apart from the separators that
// formEncode adds.
std::string formEscape(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());  // the least it comes to, at once: see printText
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // strchr also matches the terminator of its list, so without the test for 0 a NUL byte
        // would go out unescaped.
        if (isAsciiAlnum(byte) || (byte != 0 && std::strchr("-._~:/?@!$'()*,;", byte) != nullptr)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}
std::string formEncode(const FormParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        // Even a pair of empty texts adds "=", so `out` is empty only before the first pair.
        if (!out.empty()) out += '&';
        out += formEscape(name) + "=" + formEscape(value);
    }
    return out;
}

// Any "%" not followed by two hexadecimal digits stays as it is.
std::string decodeFormComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());  // the most it comes to, at once: see printText
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
                   hexDigitValue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. Empty pieces
// count: "a=1&&b" gives ("a", "1"), ("", "") and ("b", "").
FormParams decodeForm(std::string_view text) {
    FormParams params;
    if (text.empty()) return params;
    for (;;) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        size_t equals = piece.find('=');
        params.emplace_back(
            decodeFormComponent(piece.substr(0, equals)),
            equals == std::string_view::npos ? std::string() : decodeFormComponent(piece.substr(equals + 1)));
        if (amp == std::string_view::npos) return params;
        text.remove_prefix(amp + 1);
    }
}

// The query is held with its "?": a lone "?" gives an empty list, no query gives nothing.
std::optional<FormParams> getRequestParams(const Uri& uri) {
    if (uri.query.empty() || uri.query[0] != '?') return std::nullopt;
    return decodeForm(std::string_view(uri.query).substr(1));
}

// Of pairs with the same name the earliest wins.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
    for (const auto& [key, value] : pairs)
        if (key == name) return value;
    return std::nullopt;
}

}  // namespace quelvane
