// The message box in a colour of the caller's choice; not for other modules, which put in only
// the red one (addErrorMessage).
#pragma once

#include <string>

namespace quelvane {

// Puts a box with the message, in the colour given (a CSS colour name or value), into a game
// page: in front of its last "<div style='overflow: auto'><center><table" that some
// "</body></html>" follows, or, when the page has no such place, in a pre element in front of
// the whole page. The message, cut as cutForOutput cuts it, is HTML-escaped and keeps its line
// breaks.
std::string addColoredPageMessage(const std::string& colour, const std::string& message, const std::string& page);

}  // namespace quelvane
