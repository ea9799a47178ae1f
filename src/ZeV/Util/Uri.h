// URI references: parsing, printing and resolution against a base (RFC 3986).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

struct UriAuthority {
    std::string userInfo;  // "user@" or empty
    std::string host;      // as written: a name, a dotted address or "[v6]"
    std::string port;      // ":8080" or empty

    bool operator==(const UriAuthority&) const = default;
};

// Each part keeps its punctuation, so the text form is the parts joined as they stand.
struct Uri {
    std::string scheme;                     // "http:" or empty for a relative reference
    std::optional<UriAuthority> authority;  // printed after "//"
    std::string path;
    std::string query;     // "?a=1" or empty
    std::string fragment;  // "#top" or empty

    // Any URI reference, absolute or relative; nothing when the text is not one.
    static std::optional<Uri> parseReference(std::string_view text);
    // Only an absolute URI (with a scheme).
    static std::optional<Uri> parseAbsolute(std::string_view text);

    std::string toString() const;
    // This reference resolved against an absolute base.
    Uri relativeTo(const Uri& base) const;
    // The port number the authority names (-1 for one beyond an int), else `defaultPort`.
    int portOr(int defaultPort) const;

    bool operator==(const Uri&) const = default;
};

}  // namespace quelvane
