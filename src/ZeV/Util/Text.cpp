// Version texts, MD5, form encoding and decoding, HTML escaping, what logs show of parameters and
// texts, session keys and numbers with separators.
#include <cstring>
#include <functional>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<StateSets> currentState(const RefType& ref) {
    return ref.stateCell ? ref.stateCell->get() : std::nullopt;
}

// A login's "response" is the password's hash with the challenge, which lets the password be
// guessed offline.
bool isSecretParameter(std::string_view name, const Uri& uri) {
    return asciiLower(name).find("password") != std::string::npos || (uri.path == "/login.php" && name == "response");
}

}  // namespace

// These two are never destroyed: detached threads may still use them while the process exits.
const std::string& versionString() {
    static const NoDestructor<const std::string> version("2.21b-testing");
    return *version;
}

const std::string& clientNameVersion() {
    static const NoDestructor<const std::string> name("quelvane/" + versionString());
    return *name;
}

Uri mkuri(const std::string& text) {
    std::optional<Uri> uri = Uri::parseReference(text);
    if (!uri) throw std::runtime_error("mkuri: not a URI reference: " + text);
    return *uri;
}

void initOpenSsl() {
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
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string formEscape(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());  // the least it comes to, at once: see printText
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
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
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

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

std::optional<FormParams> getRequestParams(const Uri& uri) {
    if (uri.query.empty() || uri.query[0] != '?') return std::nullopt;
    return decodeForm(std::string_view(uri.query).substr(1));
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
    for (const auto& [key, value] : pairs)
        if (key == name) return value;
    return std::nullopt;
}

namespace {

constexpr size_t longestOutput = 64 * 1024;

// What output shows of a text: all of it, or its first 64 KiB and its size. Only that much is
// copied: a request's body may be 8 MiB.
std::string shownPart(std::string_view text) {
    if (text.size() <= longestOutput) return std::string(text);
    return std::string(text.substr(0, longestOutput)) + "... [" + std::to_string(text.size()) + " bytes]";
}

// The parameters that records and logs show, each value as `shown` gives it.
std::optional<FormParams> shownParams(const Uri& uri, const std::optional<FormParams>& params,
                                      const std::function<std::string(const std::string&)>& shown) {
    if (!params) return std::nullopt;
    FormParams kept;
    for (const auto& [name, value] : *params)
        if (!isSecretParameter(name, uri)) kept.emplace_back(name, shown(value));
    return kept;
}

}  // namespace

std::optional<FormParams> paramsForRecord(const Uri& uri, const std::optional<FormParams>& params) {
    return shownParams(uri, params, [](const std::string& value) { return value; });
}

std::string cutForOutput(std::string text) {
    if (text.size() <= longestOutput) return text;
    return shownPart(text);
}

std::optional<FormParams> paramsForLog(const Uri& uri, const std::optional<FormParams>& params) {
    return shownParams(uri, params, [](const std::string& value) { return shownPart(value); });
}

Uri uriForLog(const Uri& uri) {
    if (uri.query.empty()) return uri;
    Uri shown = uri;
    shown.query = uri.query.substr(0, 1);  // the "?"
    std::string_view rest = std::string_view(uri.query).substr(1);
    for (bool first = true;; first = false) {
        const size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const size_t equals = piece.find('=');
        if (!first) shown.query += '&';
        const bool hidden =
            equals != std::string_view::npos && isSecretParameter(decodeFormComponent(piece.substr(0, equals)), uri);
        shown.query += hidden ? piece.substr(0, equals + 1) : piece;
        if (amp == std::string_view::npos) return shown;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::string> sessionKeyFromCookie(const std::optional<std::string>& cookieHeader) {
    if (!cookieHeader) return std::nullopt;
    // A request asks for its key several times: the key of the last cookie asked on this thread
    // is kept, as it depends on nothing else.
    thread_local std::optional<std::pair<std::string, std::optional<std::string>>> last;
    if (last && last->first == *cookieHeader) return last->second;
    std::vector<std::vector<std::string>> matches = matchAll("PHPSESSID=([0-9a-z]+)", *cookieHeader);
    std::optional<std::string> key = matches.size() == 1 ? std::optional(md5Hex(matches[0][0])) : std::nullopt;
    last.emplace(*cookieHeader, key);
    return key;
}

std::pair<std::optional<std::string>, std::optional<StateSets>> sessionKeyOf(const RefType& ref) {
    return {sessionKeyFromCookie(ref.connection.cookieHeader), currentState(ref)};
}

bool canReadState(const RefType& ref) { return currentState(ref).has_value(); }

int64_t readCommaNumber(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ',') digits += c;
    std::optional<int64_t> number = maybeRead<int64_t>(digits);
    if (!number) throw std::runtime_error("readCommaNumber: not a whole number: " + std::string(text));
    return *number;
}

}  // namespace quelvane
