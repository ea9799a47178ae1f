// Loading and saving the character state of a request: the four lasting statesets in their
// state files and in the character's state database, and the day map that tells the ascension
// number and day naming the "ascension" and "day" statesets.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// The request's state from the state files, asking the game for the character name, pwd hash,
// ascension number and day when the session's stateset lacks them. Queues the preparation of
// the character's state database (its tables, its day map) first and does not wait for it.
// Fails without a session key and with any failure of the game pages read.
std::optional<StateSets> loadStatesets(const RefType& ref);
// Writes the session, character, ascension and day statesets to their files, then queues their
// rows on the state database, in tables made when missing. Does nothing without a session key or without a loaded
// state; a missing or unreadable name or number in the session stateset fails at the first file that needs it, after
// the files written before it.
void storeStatesets(const RefType& ref);
// The rules the load and the store hold a session stateset to: "character" can stand in a file
// name (no "/" or NUL), "ascension number" and "day" are whole numbers from 0 to the game's
// largest count (plus one for the ascension number, the run after the finished ones). An
// internal error names the key that breaks them and why.
void checkSessionStateset(const StringMap& session);
// Sets a value of a loaded state, or removes it when `value` is empty. A change of the session
// stateset that breaks checkSessionStateset fails with its error and changes nothing: it would
// leave every later page without state.
void changeStateValue(StateCell& cell, const std::string& stateset, const std::string& key, const std::string& value);
// Empties the session's state file, so the next load asks the game again.
void clearSessionState(const RefType& ref);
// The character name of the request's connection; an internal error when it has none.
std::string getCharName(const RefType& ref);

// The day map: (ascension number, day) in decimal for the character's current game day, read
// from the character sheet once per key and remembered under it.
// Keyed by the character pane's name, turns before this run and rollover, in a state file.
std::pair<std::string, std::string> dayMapFromFile(const RefType& ref);
// Keyed by the api.php status's ascension number and rollover, in the state database's daymap
// table (created when missing).
std::pair<std::string, std::string> dayMapFromTable(Database& db, const RefType& ref);

}  // namespace quelvane
