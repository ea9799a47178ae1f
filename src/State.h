// The character state of a request: the five statesets held in the request's state cell, and
// the state files that keep them between requests.
#pragma once

#include <optional>
#include <string>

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
// exactly one map (and at most one newline after it) is an internal error.
StringMap readStateFile(const std::string& name);
// Replaces the file whole through a temporary file, so readers see the old map or the new one.
void writeStateFile(const std::string& name, const StringMap& value);

}  // namespace quelvane
