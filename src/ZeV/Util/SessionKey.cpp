// A request's session key, from its PHPSESSID cookie, and whether its state can be read.
#include "ZeV/Util.h"

namespace quelvane {

namespace {

std::optional<StateSets> currentState(const RefType& ref) {
    return ref.stateCell ? ref.stateCell->get() : std::nullopt;
}

}  // namespace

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

}  // namespace quelvane
