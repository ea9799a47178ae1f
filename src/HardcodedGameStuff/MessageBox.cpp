// The coloured message box that tells the player about a page without replacing it.
#include <vector>

#include "HardcodedGameStuff.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// The place for the box: before the game's content table, with the page's closing tags after it.
const std::string anchorPattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";

// Messages carry request paths and Lua tracebacks ("<eof>"), which must show as text, not as
// markup on the proxy's own origin; an error text may be of any length.
std::string preElement(const std::string& colour, const std::string& message) {
    return "<pre style=\"color: " + colour + "\">" + escapeHtml(cutForOutput(message)) + "</pre>";
}

}  // namespace

std::string addColoredPageMessage(const std::string& colour, const std::string& message, const std::string& page) {
    const std::vector<std::vector<std::string>> matches = matchAll(anchorPattern, page);
    if (matches.size() != 1 || matches[0].size() != 5) return preElement(colour, message) + page;
    const std::vector<std::string>& g = matches[0];
    return g[0] + "<center><table width=95%><tr><td>" + preElement(colour, message) + "</td></tr></table></center>" +
           "<br>" + g[1] + g[2] + g[3] + g[4];
}

std::string addErrorMessage(const std::string& message, const std::string& page) {
    return addColoredPageMessage("red", message, page);
}

}  // namespace quelvane
