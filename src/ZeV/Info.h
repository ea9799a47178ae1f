// What the system reads about the character from the game's pages: the character sheet, the
// character pane with the pwd hash, and a player's id through the chat command "/whois".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// The character sheet. Each field is read from the page when it is asked for, so a row that
// cannot be read fails only its own field. Its counts are the game's (gameCount): a larger one
// fails its field.
class CharsheetInfo {
public:
    explicit CharsheetInfo(std::string text) : text_(std::move(text)) {}

    // The run in progress: the sheet's "Ascensions" count plus 1 (1 when it shows none).
    int64_t ascensionNumber() const;
    // From the total and this-run rows, or both from the single days row.
    int64_t dayTotal() const;
    int64_t dayThisRun() const;
    std::optional<std::string> moonSign() const;
    std::optional<std::string> path() const;

private:
    std::string text_;
};

// The character pane, read field by field in the same way; the turn counts are the game's
// counts, the rollover a Unix time.
class CharpaneInfo {
public:
    explicit CharpaneInfo(std::string text) : text_(std::move(text)) {}

    // The text of the link to the character sheet, plain or in bold.
    std::string charName() const;
    int64_t turnsplayed() const;
    int64_t turnsthisrun() const;
    int64_t rollover() const;

private:
    std::string text_;
};

CharsheetInfo getCharsheetInfo(const RefType& ref);
CharpaneInfo getCharpaneInfo(const RefType& ref);
// Prints "Getting pwd from charpane..." and reads the pane's pwd hash.
std::string getPwdFromCharpane(const RefType& ref);
// The "pwd" of the session stateset when the request's state is loaded (an internal error when
// it has none), else the character pane's.
std::string getPwd(const RefType& ref);
// The id in the "/whois" answer's link to the player, absent when there is none.
std::optional<int64_t> getPlayerId(const std::string& name, const RefType& ref);

}  // namespace quelvane
