// The settings value kept on the game server, and the rules by which a stored one comes back.
#include <algorithm>
#include <stdexcept>

#include "State.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// Gives a copy of what the cell holds, so changes to the result do not show in the cell until they
// are set there.
StateSets loadedState(StateCell& cell) {
    std::optional<StateSets> state = cell.get();
    if (!state) throw std::runtime_error("server settings: no state is loaded");
    return std::move(*state);
}

// The reference points into `state`, so it is good only while that object lives and its session
// map keeps the entry.
const std::string& sessionValue(const StateSets& state, const std::string& name) {
    auto found = state.session.find(name);
    if (found == state.session.end())
        throw std::runtime_error("server settings: the session stateset has no " + printValue(name));
    return found->second;
}

// Callers get the number rather than the text, so the ascension and day are printed afresh in
// plain decimal whatever form the session text had.
int64_t sessionNumber(const StateSets& state, const std::string& name) {
    const std::string& text = sessionValue(state, name);
    std::optional<int64_t> number = maybeRead<int64_t>(text);
    if (!number)
        throw std::runtime_error("server settings: the session's " + printValue(name) +
                                 " is no whole number: " + printValue(text));
    return *number;
}

// The day is named by its ascension and its day in decimal, compared as text.
std::string ascensionDay(int64_t ascension, int64_t day) {
    // Ascension 12, day 3 gives "12-3". The dash keeps it apart from ascension 1, day 23, which
    // gives "1-23".
    return std::to_string(ascension) + "-" + std::to_string(day);
}

// The stateset is printed into a single text, so the level is an object of two texts, the shape
// that checkShape demands on the way back and storedStateset reads.
JsonMember level(const std::string& name, const std::string& keyName, const std::string& key,
                 const StringMap& stateset) {
    return {name, JsonObject{{keyName, key}, {"state", printValue(stateset)}}};
}

bool isObjectOfTexts(const JsonValue& value) {
    const JsonObject* members = value.as<JsonObject>();
    // The test is on the pointer, not on the text: an empty string passes, and so does an object
    // without members.
    return members && std::all_of(members->begin(), members->end(),
                                  [](const JsonMember& member) { return member.value.as<std::string>(); });
}

// Looks at every level, also those the load may never reach, so one number or nested object
// anywhere refuses the whole value. An empty object passes here and then counts as having no
// timestamp.
void checkShape(const JsonValue& stored) {
    const JsonObject* levels = stored.as<JsonObject>();
    if (!levels || !std::all_of(levels->begin(), levels->end(),
                                [](const JsonMember& member) { return isObjectOfTexts(member.value); }))
        throw std::runtime_error("server settings: the stored value is not an object of objects of texts");
}

// The text `name` of the stored level `levelName`; the shape has been checked.
const std::string& storedText(const JsonValue& stored, const std::string& levelName, const std::string& name) {
    const JsonValue* levelValue = stored.find(levelName);
    const JsonValue* text = levelValue ? levelValue->find(name) : nullptr;
    if (!text) throw std::runtime_error("server settings: the stored value has no " + levelName + " " + name);
    // The dereference relies on checkShape having run first; without it a member that is not a
    // text would give a null pointer here.
    return *text->as<std::string>();
}

StringMap storedStateset(const JsonValue& stored, const std::string& levelName) {
    std::optional<StringMap> stateset = maybeRead<StringMap>(storedText(stored, levelName, "state"));
    if (!stateset)
        throw std::runtime_error("server settings: the stored " + levelName + " state is no printed text map");
    return std::move(*stateset);
}

}  // namespace

JsonValue buildServerSettings(StateCell& cell, int64_t turnsplayed) {
    // All three levels are built from this one copy, so they belong to the same moment even if the
    // cell changes meanwhile.
    const StateSets state = loadedState(cell);
    const std::string& character = sessionValue(state, "character");
    const int64_t ascension = sessionNumber(state, "ascension number");
    const int64_t day = sessionNumber(state, "day");
    return JsonObject{
        level("character", "name", character, state.character),
        level("ascension", "ascension", std::to_string(ascension), state.ascension),
        level("day", "ascension-day", ascensionDay(ascension, day), state.day),
        {"timestamp", JsonObject{{"turnsplayed", std::to_string(turnsplayed)}}},
    };
}

std::vector<std::string> loadServerSettings(StateCell& cell, const JsonValue& stored, int64_t turnsplayed) {
    // The load edits this copy and sets it into the cell once at the end, which is why a failure
    // in any step between leaves the cell unchanged.
    StateSets state = loadedState(cell);
    const std::string character = sessionValue(state, "character");
    // The numbers must be there however far the load goes; they are read where they are used.
    (void)sessionValue(state, "ascension number");
    (void)sessionValue(state, "day");
    checkShape(stored);

    // A value without a timestamp is refused quietly, but a timestamp level that lacks
    // "turnsplayed" throws in storedText.
    if (!stored.find("timestamp")) {
        printLine("no turnsplayed timestamp for server settings");
        return {"Nothing"};
    }
    const std::optional<int64_t> storedTurns = maybeRead<int64_t>(storedText(stored, "timestamp", "turnsplayed"));
    if (!storedTurns) throw std::runtime_error("server settings: the stored turns played are no whole number");
    // Equal counts go on: a value stored at 500 turns loads at 500, and at 501 gives "Nothing".
    if (*storedTurns < turnsplayed) {
        printLine("server settings are old");
        return {"Nothing"};
    }

    // Each level is taken over only when every level above it matched.
    printLine("loading character state");
    if (storedText(stored, "character", "name") != character) return {"Nothing"};
    state.character = storedStateset(stored, "character");
    std::vector<std::string> taken = {"account", "skills"};
    printLine("loading ascension state");
    // Only the "character" stateset of the copy has been replaced so far, so this number is still
    // the session's own and not one from the stored value.
    const int64_t ascension = sessionNumber(state, "ascension number");
    // A stored ascension that does not read as a number gives an empty optional, which equals no
    // number: it counts as another ascension and does not fail, unlike unreadable stored turns.
    if (maybeRead<int64_t>(storedText(stored, "ascension", "ascension")) == ascension) {
        state.ascension = storedStateset(stored, "ascension");
        taken.push_back("ascension flags");
        printLine("loading day state");
        if (storedText(stored, "day", "ascension-day") == ascensionDay(ascension, sessionNumber(state, "day"))) {
            state.day = storedStateset(stored, "day");
            taken.push_back("day flags");
        }
    }
    // Reached also when the ascension or day differs, since the character level has been taken by
    // then. The "Nothing" returns leave before it.
    cell.set(std::move(state));
    return taken;
}

}  // namespace quelvane
