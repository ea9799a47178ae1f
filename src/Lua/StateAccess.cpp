// The character state as scripts see it: the statesets open to them, the pseudo-stateset
// "fight", and the chat script's own store and lookups.
#include <optional>
#include <stdexcept>

#include "Lua/ScriptHost.h"
#include "State.h"
#include "ZeV/Command.h"
#include "ZeV/Info.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

enum class Access { read, write };

struct StateTarget {
    std::string stateset;
    std::string key;
};

// Where a script's stateset name leads, or nothing when the script may not use it so. "request"
// is the system's own; "character" is set by the system only.
std::optional<StateTarget> targetOf(const std::string& stateset, const std::string& key, Access access) {
    if (stateset == "fight") return StateTarget{"day", "fight." + key};
    if (stateset == "session" || stateset == "day" || stateset == "ascension") return StateTarget{stateset, key};
    if (stateset == "character" && access == Access::read) return StateTarget{stateset, key};
    return std::nullopt;
}

// Comes before the stateset check, so a script learns first that it ran too early.
void requireLoadedState(const RefType& ref, const char* verb, const std::string& key) {
    if (!canReadState(ref)) {
        throw UserError(std::string("Error: Trying to ") + verb + " state \"" + key + "\" before state is available.");
    }
}

std::string chatStateFile(const RefType& ref) { return "chat-" + getCharName(ref) + ".state"; }

}  // namespace

std::string luaGetState(const RefType& ref, const std::string& stateset, const std::string& key) {
    requireLoadedState(ref, "get", key);
    const std::optional<StateTarget> target = targetOf(stateset, key, Access::read);
    if (!target) throw UserError("cannot read stateset " + printValue(stateset));
    return getState(*ref.stateCell, target->stateset, target->key).value_or("");
}

void luaSetState(const RefType& ref, const std::string& stateset, const std::string& key, const std::string& value) {
    requireLoadedState(ref, "set", key);
    const std::optional<StateTarget> target = targetOf(stateset, key, Access::write);
    if (!target) throw UserError("cannot write to stateset " + printValue(stateset));
    changeStateValue(*ref.stateCell, target->stateset, target->key, value);
}

std::string luaGetChatState(const RefType& ref, const std::string& key) {
    const StringMap chatState = readStateFile(chatStateFile(ref));
    const auto found = chatState.find(key);
    return found == chatState.end() ? "" : found->second;
}

void luaSetChatState(const RefType& ref, const std::string& key, const std::string& value) {
    const std::string file = chatStateFile(ref);
    StringMap chatState = readStateFile(file);
    chatState.insert_or_assign(key, value);
    writeStateFile(file, chatState);
}

std::string luaGetCharacterName(const RefType& ref) { return getCharName(ref); }

std::string luaGetPlayerId(const RefType& ref, const std::string& playerName) {
    const std::optional<std::int64_t> id = getPlayerId(playerName, ref);
    return id ? std::to_string(*id) : "-1";
}

}  // namespace quelvane
