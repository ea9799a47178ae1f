// The game's JSON interface "/api.php": the status-and-inventory and item requests, and the
// readers of the status text that the request's getStatus gives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Json.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// The status-and-inventory answer as its text, once it is known to be a JSON object; else the
// body is printed between "===" lines and ApiPageException raised. A status whose "ascensions"
// is no count of the game (gameCount) is an internal error.
std::string requestApiStatusInventory(const RefType& ref);
// The item's description: a JSON object or array; else printed and raised the same way.
JsonValue requestApiItem(int64_t itemId, const RefType& ref);

// The "status" and "inventory" objects of the session's status text.
JsonObject getApiStatusObject(const RefType& ref);
JsonObject getApiInventoryObject(const RefType& ref);
// (item id, count) in the inventory's order; counts come as JSON numbers or numeric strings.
std::vector<std::pair<int64_t, int64_t>> getApiInventory(const RefType& ref);

// The three status fields the login road and the state store need. Each is read when asked
// for, so a bad "rollover" does not fail a caller that wants only the name.
class ApiStatusFields {
public:
    explicit ApiStatusFields(JsonObject status) : status_(std::move(status)) {}

    std::string name() const;
    // The run in progress: the finished ascensions, a count of the game, plus 1.
    int64_t ascensionNumber() const;
    int64_t rollover() const;

private:
    JsonValue status_;
};

ApiStatusFields getApiStatusFields(const RefType& ref);

}  // namespace quelvane
