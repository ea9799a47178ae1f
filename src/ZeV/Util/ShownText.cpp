// What output and the logs show: a text cut at 64 KiB, and form parameters and URIs with the
// secret ones left out.
#include <functional>

#include "ZeV/Util.h"

namespace quelvane {

namespace {

// A login's "response" is the password's hash with the challenge, which lets the password be
// guessed offline.
bool isSecretParameter(std::string_view name, const Uri& uri) {
    return asciiLower(name).find("password") != std::string::npos || (uri.path == "/login.php" && name == "response");
}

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

}  // namespace quelvane
