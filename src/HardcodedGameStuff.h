// What the system knows about the game's own pages and data.
#pragma once

#include <string>

namespace quelvane {

// --- Message boxes in game pages -----------------------------------------------------------

// Puts a box with the message, in the colour given (a CSS colour name or value), into a game
// page: in front of its last "<div style='overflow: auto'><center><table" that some
// "</body></html>" follows, or, when the page has no such place, in a pre element in front of
// the whole page. The message is HTML-escaped and keeps its line breaks.
std::string addColoredPageMessage(const std::string& colour, const std::string& message, const std::string& page);
// A red box.
std::string addErrorMessage(const std::string& message, const std::string& page);

// --- Game data files ---------------------------------------------------------------------------

// The game data update: run once at start-up and again, in the background, for every page
// request; it decides itself whether anything is to be downloaded.
void updateDataFiles();

}  // namespace quelvane
