/*
 * Reads single facts out of the game's HTML by regular expression. Pages are fetched with
 * rawGetPage, which checks the final path, and the two page classes keep the whole text and search
 * it again at each call, so nothing is parsed up front. A field whose row may be missing goes
 * through single and comes back empty, while the others raise an error on a page they cannot read.
 * Numbers pass through readCommaNumber, and counts also through gameCount.
 */
#include "ZeV/Info.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "State.h"
#include "ZeV/Network.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// Literals, which nothing destroys at the exit, while detached threads may still read pages.
constexpr const char* ascensionsRow = ">Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>";
// The backslashes make the parentheses literal; bare, they would form a group of their own and the
// count would no longer be group 1.
constexpr const char* daysTotalRow = R"(<tr><td align=right>Days Played \(total\):</td><td><b>([0-9,]+)</b></td></tr>)";
constexpr const char* daysThisRunRow =
    R"(<tr><td align=right>Days Played \(this run\):</td><td><b>([0-9,]+)</b></td></tr>)";
// The colon must follow "Played" directly, so this pattern does not match the "(total)" or "(this
// run)" rows, and daysPlayed can tell the two layouts apart.
constexpr const char* daysRow = "<tr><td align=right>Days Played:</td><td><b>([0-9,]+)</b></td></tr>";
constexpr const char* signRow = "<tr><td align=right>Sign:</td><td><b>([^<]+)</b></td></tr>";
constexpr const char* pathRow = "<tr><td align=right>Path:</td><td><b>([^<]+)</b></td></tr>";

// The name must start right after the link tag with something other than "<", so a link whose name
// is in bold never matches here and needs boldNameLink.
constexpr const char* plainNameLink = R"(<a [^>]*href="charsheet.php">([^<]+)</a>)";
constexpr const char* boldNameLink = R"(<a [^>]*href="charsheet.php"><b>([^<]+)</b></a>)";
// The "~" delimiter is needed because the pattern holds a parenthesis followed by a quote, which
// would end a plain raw string early.
constexpr const char* pwdHashVariable = R"~(var pwdhash = "([0-9a-f]+)";)~";
constexpr const char* playerLink = R"~(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)~";

// Group 1 when the pattern matches exactly once.
std::optional<std::string> single(const std::string& pattern, const std::string& text) {
    std::vector<std::vector<std::string>> matches = matchAll(pattern, text);
    // Several matches count as none, since nothing tells which of them is the right one.
    if (matches.size() != 1) return std::nullopt;
    return matches.front().at(0);
}

// The variable name goes into the pattern as it stands, so it must hold no regular expression
// operators. For "turnsplayed", the text "var turnsplayed = 1,234;" gives 1234; a missing or
// repeated variable raises UserError from getMatchStr.
int64_t paneNumber(const std::string& variable, const std::string& text) {
    return readCommaNumber(getMatchStr("var " + variable + " = ([0-9,]+);", text));
}

int64_t paneCount(const std::string& variable, const std::string& text) {
    return gameCount(paneNumber(variable, text), "the character pane's " + variable);
}

int64_t sheetCount(const std::string& row, const std::string& digits) {
    return gameCount(readCommaNumber(digits), "the character sheet's " + row);
}

// (total, this run): separate rows, or the single row for both.
std::pair<int64_t, int64_t> daysPlayed(const std::string& text) {
    auto total = matchAll(daysTotalRow, text);
    auto thisRun = matchAll(daysThisRunRow, text);
    auto both = matchAll(daysRow, text);
    // Each layout is accepted only when the other is wholly absent. A page with a total row but no
    // this-run row, or with rows of both layouts, ends in the error below instead of a guessed
    // number.
    if (total.size() == 1 && thisRun.size() == 1 && both.empty())
        return {sheetCount("days played (total)", total[0].at(0)),
                sheetCount("days played (this run)", thisRun[0].at(0))};
    if (total.empty() && thisRun.empty() && both.size() == 1) {
        int64_t days = sheetCount("days played", both[0].at(0));
        return {days, days};
    }
    throw std::runtime_error("character sheet: the days played rows cannot be read");
}

}  // namespace

int64_t CharsheetInfo::ascensionNumber() const {
    auto matches = matchAll(ascensionsRow, text_);
    if (matches.empty()) return 1;
    // The sheet's number is raised by one: "1,234" gives 1235. The sum cannot overflow, because
    // sheetCount admits at most 2147483647 and the addition is done in 64 bits.
    if (matches.size() == 1) return sheetCount("ascensions", matches[0].at(0)) + 1;
    throw std::runtime_error("character sheet: more than one Ascensions row");
}

// Both days fields read the whole set of rows and keep one half, so a page lacking one of the
// paired rows fails both.
int64_t CharsheetInfo::dayTotal() const { return daysPlayed(text_).first; }
int64_t CharsheetInfo::dayThisRun() const { return daysPlayed(text_).second; }
std::optional<std::string> CharsheetInfo::moonSign() const { return single(signRow, text_); }
std::optional<std::string> CharsheetInfo::path() const { return single(pathRow, text_); }

std::string CharpaneInfo::charName() const {
    // Anything but exactly one plain link falls through to the bold form, where getMatchStr raises
    // UserError unless that one matches exactly once.
    if (std::optional<std::string> name = single(plainNameLink, text_)) return *name;
    return getMatchStr(boldNameLink, text_);
}

int64_t CharpaneInfo::turnsplayed() const { return paneCount("turnsplayed", text_); }
int64_t CharpaneInfo::turnsthisrun() const { return paneCount("turnsthisrun", text_); }
// A Unix time, which no count bounds.
int64_t CharpaneInfo::rollover() const { return paneNumber("rollover", text_); }

CharsheetInfo getCharsheetInfo(const RefType& ref) { return CharsheetInfo(rawGetPage("/charsheet.php", ref)); }

CharpaneInfo getCharpaneInfo(const RefType& ref) { return CharpaneInfo(rawGetPage("/charpane.php", ref)); }

std::string getPwdFromCharpane(const RefType& ref) {
    printLine("Getting pwd from charpane...");
    return getMatchStr(pwdHashVariable, rawGetPage("/charpane.php", ref));
}

std::string getPwd(const RefType& ref) {
    // This test must come first: stateCell is dereferenced below, and only a request whose state
    // can be read gets that far.
    if (!canReadState(ref)) return getPwdFromCharpane(ref);
    std::optional<std::string> pwd = getState(*ref.stateCell, "session", "pwd");
    if (!pwd) throw std::runtime_error("getPwd: the session state holds no pwd");
    return *pwd;
}

std::optional<int64_t> getPlayerId(const std::string& name, const RefType& ref) {
    // formEncode keeps a name with "&" or blanks inside the one parameter: "A B" is sent as
    // graf=/whois+A+B.
    const std::string query = formEncode({{"pwd", getPwd(ref)}, {"graf", "/whois " + name}});
    std::optional<std::string> id = single(playerLink, rawGetPage("/submitnewchat.php?" + query, ref));
    if (!id) return std::nullopt;
    return read_e<int64_t>(*id);
}

}  // namespace quelvane
