// The settings kept on the game server, in the member "quelvane state" of the action bar's JSON.
#include <algorithm>
#include <stdexcept>

#include "proxy.h"
#include "State.h"
#include "ZeV/Command.h"
#include "ZeV/Info.h"
#include "ZeV/Network.h"

namespace quelvane {

namespace {

// Storing and loading both find the settings by this name; changing it would orphan what players
// have already stored.
const std::string settingsMember = "quelvane state";

// The action bar's members; anything but a JSON object fails here, before anything is sent.
JsonObject fetchActionBar(const RefType& ref, const std::string& doing) {
    const std::string text =
        rawGetPage("/actionbar.php?action=fetch&for=quelvane+" + versionString() + "+by+Ostrel&format=json", ref);
    // Text that does not parse and JSON of another kind both leave the pointer null and end in the
    // same error.
    JsonParse parsed = parseJson(text);
    JsonObject* members = parsed.value ? parsed.value->as<JsonObject>() : nullptr;
    if (!members) throw std::runtime_error(doing + ": the action bar is not a JSON object");
    return std::move(*members);
}

int64_t currentTurnsPlayed(const RefType& ref) { return getCharpaneInfo(ref).turnsplayed(); }

}  // namespace

// Reads the whole bar, replaces one member and posts the whole bar back, so the player's other
// members survive. Returns the text posted. The requests run on one ref with a shared deadline.
std::string storesettings(const RefType& road, StateCell& stateCell) {
    const RefType ref = withSharedDeadline(road, "storesettings: the settings exchange");
    JsonObject bar = fetchActionBar(ref, "storesettings");
    JsonValue settings = buildServerSettings(stateCell, currentTurnsPlayed(ref));
    // Removes every earlier copy before one is appended: members a, "quelvane state", b go out as
    // a, b, "quelvane state".
    std::erase_if(bar, [](const JsonMember& member) { return member.name == settingsMember; });
    bar.push_back({settingsMember, std::move(settings)});
    const std::string text = printJson(bar);
    (void)rawPostPage(
        "/actionbar.php",
        {{"action", "set"}, {"for", "quelvane " + versionString() + " by Ostrel"}, {"format", "json"}, {"bar", text}},
        ref);
    return text;
}

std::optional<std::string> loadsettings(const RefType& road, StateCell& stateCell) {
    const RefType ref = withSharedDeadline(road, "loadsettings: the settings exchange");
    const JsonObject bar = fetchActionBar(ref, "loadsettings");
    auto stored =
        std::find_if(bar.begin(), bar.end(), [](const JsonMember& member) { return member.name == settingsMember; });
    // Nothing stored is no error: the state stays untouched and the turn count is not asked for.
    if (stored == bar.end()) return std::nullopt;
    std::vector<std::string> taken = loadServerSettings(stateCell, stored->value, currentTurnsPlayed(ref));
    // Stores the loaded values at once, not waiting for the next page to do it.
    storeStatesets(ref);
    return printValue(taken);
}

}  // namespace quelvane
