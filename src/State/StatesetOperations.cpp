/*
 * Looks up and edits single keys of the statesets in a state cell. A read works on the state that
 * the cell hands out, while each edit goes through changeState, which builds a whole new state
 * inside the cell's update. Both check that a state is loaded before they look at the stateset
 * name.
 */
#include <stdexcept>

#include "State.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

// Gives a pointer to member rather than a reference, so one choice serves both the read and the
// edits, each on its own StateSets. The step only labels the error.
Stateset StateSets::*chooseStateset(const char* step, const std::string& name) {
    if (name == "ascension") return &StateSets::ascension;
    if (name == "character") return &StateSets::character;
    if (name == "day") return &StateSets::day;
    if (name == "request") return &StateSets::request;
    if (name == "session") return &StateSets::session;
    throw std::runtime_error(std::string(step) + ": unknown stateset " + printValue(name));
}

StateSets loadedState(const char* step, std::optional<StateSets> state) {
    if (!state) throw std::runtime_error(std::string(step) + ": no state is loaded");
    return std::move(*state);
}

// Replaces the state with `change` applied to a copy of it; when anything throws, the cell keeps
// what it held.
template <class Change>
void changeState(StateCell& cell, const char* step, Change change) {
    cell.update([&](const std::optional<StateSets>& old) {
        StateSets state = loadedState(step, old);
        change(state);
        return std::optional<StateSets>(std::move(state));
    });
}

}  // namespace

std::optional<std::string> getState(StateCell& cell, const std::string& stateset, const std::string& key) {
    StateSets state = loadedState("getState", cell.get());
    // The map lies inside the local state, so the value found is copied out on return.
    const Stateset& map = state.*chooseStateset("getState", stateset);
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

void setState(StateCell& cell, const std::string& stateset, const std::string& key, const std::string& value) {
    changeState(cell, "setState", [&](StateSets& state) {
        (state.*chooseStateset("setState", stateset)).edit().insert_or_assign(key, value);
    });
}

void unsetState(StateCell& cell, const std::string& stateset, const std::string& key) {
    changeState(cell, "unsetState",
                [&](StateSets& state) { (state.*chooseStateset("unsetState", stateset)).edit().erase(key); });
}

void resetFightState(StateCell& cell) {
    // The dot is part of the prefix: "fight.round" goes, while "fight" and "fights" stay.
    changeState(cell, "resetFightState", [](StateSets& state) {
        std::erase_if(state.day.edit(), [](const auto& entry) { return entry.first.starts_with("fight."); });
    });
}

}  // namespace quelvane
