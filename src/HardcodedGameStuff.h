// What the system knows about the game's own pages and data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quelvane {

// --- Message boxes in game pages -----------------------------------------------------------

// Puts a red box with the message into a game page, in front of the game's content table (or of
// the whole page when it has none); the message is cut as cutForOutput cuts it, HTML-escaped
// and keeps its line breaks.
std::string addErrorMessage(const std::string& message, const std::string& page);

// --- The game data update ------------------------------------------------------------------

// "cache/data/" + name: a data file, relative to the working directory.
std::string dataFilePath(const std::string& name);

// The game data update: run once at start-up and again, in the background, for every page
// request. It rebuilds the data files in "cache/data/" when they are stale, trying at most once
// in two hours.
void updateDataFiles();

// --- Versions ------------------------------------------------------------------------------

// "v" + versionString().
std::string currentVersion();
// The maker's newest version ("v", then letters, digits, points and hyphens, at most 100
// characters once white space is dropped), else "?".
std::string latestVersion();

// --- What the data files hold --------------------------------------------------------------

// One record of a data file: (key, value) texts.
using DataRecord = std::vector<std::pair<std::string, std::string>>;
// (group label, item ids) from the pulverize user script.
using PulverizeGroup = std::pair<std::string, std::vector<std::int64_t>>;

}  // namespace quelvane
