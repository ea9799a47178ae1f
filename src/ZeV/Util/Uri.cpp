// URI references: split into their parts, resolved against a base and printed back.
#include "ZeV/Util/Uri.h"

#include <cctype>
#include <charconv>

#include <uriparser/Uri.h>

namespace quelvane {

namespace {

// uriparser decides what is a URI reference; the split into parts is then a plain scan.
bool isUriReference(std::string_view text) {
    UriUriA parsed;
    const char* errorPos = nullptr;
    int rc = uriParseSingleUriExA(&parsed, text.data(), text.data() + text.size(), &errorPos);
    // Only a successful parse leaves members for the caller to free; a failed one has already
    // released its own.
    if (rc == URI_SUCCESS) uriFreeUriMembersA(&parsed);
    return rc == URI_SUCCESS;
}

size_t schemeLength(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    size_t i = 1;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

UriAuthority splitAuthority(std::string_view text) {
    UriAuthority authority;
    size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        authority.userInfo = std::string(text.substr(0, at + 1));
        text.remove_prefix(at + 1);
    }
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    // A colon inside the brackets belongs to an IPv6 address: "[::1]" has no port, while
    // "[::1]:80" has ":80" because that colon comes after the bracket.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        authority.port = std::string(text.substr(colon));
        text = text.substr(0, colon);
    }
    authority.host = std::string(text);
    return authority;
}

Uri split(std::string_view text) {
    Uri uri;
    size_t schemeLen = schemeLength(text);
    uri.scheme = std::string(text.substr(0, schemeLen));
    text.remove_prefix(schemeLen);
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        size_t end = text.find_first_of("/?#");
        if (end == std::string_view::npos) end = text.size();
        uri.authority = splitAuthority(text.substr(0, end));
        text.remove_prefix(end);
    }
    // The fragment is cut off before the query is sought, since a "?" after the "#" is part of the
    // fragment: "p#a?b" has no query.
    size_t fragment = text.find('#');
    if (fragment != std::string_view::npos) {
        uri.fragment = std::string(text.substr(fragment));
        text = text.substr(0, fragment);
    }
    size_t query = text.find('?');
    if (query != std::string_view::npos) {
        uri.query = std::string(text.substr(query));
        text = text.substr(0, query);
    }
    uri.path = std::string(text);
    return uri;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string input) {
    // Segments move from the front of input to output, and every branch shortens input, so the
    // loop ends. For "/a/b/../c", output grows to "/a/b", the ".." takes "/b" off again, and "/c"
    // makes it "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0) {
            input.erase(0, 2);
        } else if (input.rfind("/./", 0) == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0 || input == "/..") {
            if (input == "/..")
                input = "/";
            else
                input.erase(0, 3);
            size_t last = output.rfind('/');
            // With nothing left to drop, a ".." has no effect: "/../a" gives "/a".
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search starts at 1 to pass the segment's own leading slash; from 0 it would find
            // that slash, move nothing and loop forever.
            size_t next = input.find('/', 1);
            if (next == std::string::npos) next = input.size();
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

// Without an authority a path must not begin with "//", which would read back as one: a "/."
// in front keeps its segments where they are.
void keepPathOffAuthority(std::string& path) {
    if (path.starts_with("//")) path.insert(0, "/.");
}

// RFC 3986, 5.2.3.
std::string mergePaths(const Uri& base, const std::string& path) {
    if (base.authority && base.path.empty()) return "/" + path;
    size_t last = base.path.rfind('/');
    // The base's last segment is replaced: "c" against "/a/b" gives "/a/c".
    return last == std::string::npos ? path : base.path.substr(0, last + 1) + path;
}

// RFC 3986, 5.2.2.
Uri resolve(const Uri& reference, const Uri& base) {
    Uri target;
    target.fragment = reference.fragment;
    if (!reference.scheme.empty()) {
        target = reference;
        target.path = removeDotSegments(reference.path);
        return target;
    }
    target.scheme = base.scheme;
    if (reference.authority) {
        target.authority = reference.authority;
        target.path = removeDotSegments(reference.path);
        target.query = reference.query;
        return target;
    }
    target.authority = base.authority;
    if (reference.path.empty()) {
        target.path = base.path;
        // A query keeps its "?", so empty means absent: "#top" keeps the base's query, while a
        // bare "?" replaces it.
        target.query = reference.query.empty() ? base.query : reference.query;
    } else {
        const std::string& path = reference.path;
        // The path is not empty here, so path[0] exists.
        target.path = removeDotSegments(path[0] == '/' ? path : mergePaths(base, path));
        target.query = reference.query;
    }
    return target;
}

}  // namespace

std::optional<Uri> Uri::parseReference(std::string_view text) {
    // split accepts any text, so validity has to be settled before it runs.
    if (!isUriReference(text)) return std::nullopt;
    return split(text);
}

std::optional<Uri> Uri::parseAbsolute(std::string_view text) {
    std::optional<Uri> uri = parseReference(text);
    if (!uri || uri->scheme.empty()) return std::nullopt;
    return uri;
}

std::string Uri::toString() const {
    std::string text = scheme;
    if (authority) text += "//" + authority->userInfo + authority->host + authority->port;
    return text + path + query + fragment;
}

int Uri::portOr(int defaultPort) const {
    // A lone ":" names no port and gets the default too.
    if (!authority || authority->port.size() < 2) return defaultPort;
    int port = -1;  // a number too large for an int stays no port at all
    // Starts past the colon. On overflow from_chars leaves port unchanged, which keeps the -1.
    std::from_chars(authority->port.data() + 1, authority->port.data() + authority->port.size(), port);
    return port;
}

Uri Uri::relativeTo(const Uri& base) const {
    Uri target = resolve(*this, base);
    // This has to follow resolve, whose dot removal would strip the "/." again: "/.//x" against
    // "a:/b" resolves to the path "//x" and is restored here to "/.//x".
    if (!target.authority) keepPathOffAuthority(target.path);
    return target;
}

}  // namespace quelvane
