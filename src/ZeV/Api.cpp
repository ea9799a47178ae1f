/*
 * Asks the game's JSON interface for pages and reads fields out of the status text. The two
 * requests build a path, fetch it and hand an unusable body to refuse, which raises
 * ApiPageException. The readers instead start from the text that getStatus gives, and report a
 * wrong shape as a runtime_error.
 */
#include "ZeV/Api.h"

#include <optional>
#include <stdexcept>

#include "ZeV/Network.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// The path already carries a query, so a further parameter is joined with "&", as requestApiItem
// does for its id.
std::string apiPath(const std::string& what) {
    return "/api.php?what=" + what + "&for=quelvane+" + versionString() + "+by+Ostrel&format=json";
}

// Being noreturn, it lets callers use the parsed value right after their check.
[[noreturn]] void refuse(const std::string& request, const std::string& body) {
    printLine("API " + request + " returned:\n  ===\n\n" + body + "\n\n  ===\n\n");
    throw ApiPageException(body);
}

// A member of the session's status text that must be an object.
JsonObject statusTextMember(const RefType& ref, const std::string& name) {
    // The text is parsed anew on each call, so a caller needing several fields does better to keep
    // the object it gets.
    const std::optional<JsonValue> top = parseJson(ref.getStatus(ref)).value;
    if (!top || !top->as<JsonObject>()) throw std::runtime_error("api.php status text: not a JSON object");
    const JsonValue* member = top->find(name);
    if (!member || !member->as<JsonObject>())
        throw std::runtime_error("api.php status text: \"" + name + "\" is not an object");
    return *member->as<JsonObject>();
}

// A JSON number rounded, or a string that reads as exactly one whole number; nothing for any
// other value and for none.
std::optional<int64_t> wholeNumberMember(const JsonValue& status, const std::string& name) {
    const JsonValue* value = status.find(name);
    if (!value) return std::nullopt;
    const std::string* text = value->as<std::string>();
    return text ? maybeRead<int64_t>(*text) : value->wholeNumber();
}

int64_t finishedAscensions(const JsonValue& status) {
    return gameCount(wholeNumberMember(status, "ascensions"), "api.php status: \"ascensions\"");
}

}  // namespace

std::string requestApiStatusInventory(const RefType& ref) {
    std::string body = rawGetPageAlt(apiPath("status,inventory"), ref);
    const std::optional<JsonValue> parsed = parseJson(body).value;
    if (!parsed || !parsed->as<JsonObject>()) refuse("status,inventory", body);
    // A count out of the game's range makes the status unreadable here, before any asker names
    // a state table after it.
    const JsonValue* status = parsed->find("status");
    // Only the throw matters here, so the number is dropped. A status without "ascensions" passes
    // this point.
    if (status && status->find("ascensions")) (void)finishedAscensions(*status);
    return body;
}

JsonValue requestApiItem(int64_t itemId, const RefType& ref) {
    std::string body = rawGetPageAlt(apiPath("item") + "&id=" + std::to_string(itemId), ref);
    std::optional<JsonValue> parsed = parseJsonObjectOrArray(body).value;
    if (!parsed) refuse("item", body);
    return std::move(*parsed);
}

JsonObject getApiStatusObject(const RefType& ref) { return statusTextMember(ref, "status"); }

JsonObject getApiInventoryObject(const RefType& ref) { return statusTextMember(ref, "inventory"); }

// The member names are the item ids as text: a member "2" with the count 15 or "15" gives (2, 15).
// One unreadable name or count fails the whole call, so no partial list is returned.
std::vector<std::pair<int64_t, int64_t>> getApiInventory(const RefType& ref) {
    std::vector<std::pair<int64_t, int64_t>> counts;
    for (const JsonMember& member : getApiInventoryObject(ref)) {
        const int64_t id = read_e<int64_t>(member.name);
        if (std::optional<int64_t> count = member.value.wholeNumber())
            counts.emplace_back(id, *count);
        else if (const std::string* text = member.value.as<std::string>())
            counts.emplace_back(id, read_e<int64_t>(*text));
        else
            throw std::runtime_error("api.php inventory: the count of " + member.name + " is no number");
    }
    return counts;
}

std::string ApiStatusFields::name() const {
    const JsonValue* value = status_.find("name");
    if (!value || !value->as<std::string>()) throw std::runtime_error("api.php status: \"name\" is no string");
    return *value->as<std::string>();
}

// With "ascensions" at 7 the run in progress is 8, and with 0 it is 1.
int64_t ApiStatusFields::ascensionNumber() const { return finishedAscensions(status_) + 1; }

// A Unix time, which no count bounds.
int64_t ApiStatusFields::rollover() const {
    const std::optional<int64_t> rollover = wholeNumberMember(status_, "rollover");
    // An absent member and a text that is not a whole number both arrive here as an empty
    // optional.
    if (!rollover) throw std::runtime_error("api.php status: \"rollover\" is no whole number");
    return *rollover;
}

// The result owns its parsed status, so several fields read from it come from one parse of the
// same text.
ApiStatusFields getApiStatusFields(const RefType& ref) { return ApiStatusFields(getApiStatusObject(ref)); }

}  // namespace quelvane
