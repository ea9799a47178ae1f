// The character state of a request: the five statesets held in the request's state cell, the
// state files that keep them between requests, and the settings value kept on the game server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Json.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// One stateset of a loaded state, named "request", "session", "character", "ascension" or "day".
// Each fails with an internal error, leaving the cell unchanged, when the cell holds no state or
// the name is none of these.
std::optional<std::string> getState(StateCell& cell, const std::string& stateset, const std::string& key);
void setState(StateCell& cell, const std::string& stateset, const std::string& key, const std::string& value);
// Removing a key that is not there is no error.
void unsetState(StateCell& cell, const std::string& stateset, const std::string& key);
// Removes every key beginning "fight." from the "day" stateset.
void resetFightState(StateCell& cell);

// State files: one printed text map each, directly in the "state" directory. A name holding "/"
// or NUL is refused before anything is opened.
// A missing file prints a line saying so and reads as the empty map; a file that does not hold
// exactly one map (and at most one newline after it) is an internal error. A file that holds the
// bytes this process last read or wrote there gives the stateset it gave then.
Stateset readStateFile(const std::string& name);
// Replaces the file whole through a temporary file, so readers see the old map or the new one;
// a file that holds exactly the printed map already, as read from it now, is left as it is.
void writeStateFile(const std::string& name, const Stateset& value);

// The settings kept on the game server: the "character", "ascension" and "day" statesets of the
// cell, named by the session's "character", "ascension number" and "day", and dated by the
// character's turns played. Fails when the cell holds no state or the session lacks a name or
// number.
JsonValue buildServerSettings(StateCell& cell, int64_t turnsplayed);
// Takes a stored settings value back into the cell: nothing when a turn has been played since it
// was stored or it is another character's; else the "character" stateset, and the "ascension"
// stateset when the ascension matches too, and the "day" stateset when the day matches as well.
// Gives what was taken over: ["Nothing"], or "account" and "skills", then "ascension flags", then
// "day flags". A value that is not an object of objects of texts, a member that a step needs and
// lacks, or a stateset text that does not read fails with the cell unchanged.
std::vector<std::string> loadServerSettings(StateCell& cell, const JsonValue& stored, int64_t turnsplayed);

}  // namespace quelvane
