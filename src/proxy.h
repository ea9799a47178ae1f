// The page pipeline: the page request handler with its special paths, the status cache, page
// processing through process-page.lua, the page roads that run the player's scripts, the login
// road, the settings kept on the game server, and the chat handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuelvaneServer.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

// --- The page handler ----------------------------------------------------------------------

// What a special path's action gets to work with, for as long as the handler runs (the form is
// the request's own, not a copy: a form may be megabytes).
struct PageRequest {
    Uri uri;
    const std::optional<FormParams>& params;
    RefType ref;
    FormParams allparams;  // the query's parameters, then the form's
    bool readable;         // whether the state was loaded
};

struct SpecialPath {
    std::string path;         // compared exactly with the request's path
    bool needsForm;           // matches only a request with form parameters
    bool needsReadableState;  // without it the request takes the page road without state
    bool checksPwd;           // the request's "pwd" must be the session's
    std::function<Response(const PageRequest&)> action;
};
using SpecialPaths = std::vector<SpecialPath>;

// The system's own special paths, in the order they are tried.
const SpecialPaths& systemSpecialPaths();

// The page worker's handler: handlereqWith the system's special paths.
Response handlereq(const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context);
Response handlereqWith(const SpecialPaths& specialPaths, const Uri& uri, const std::optional<FormParams>& params,
                       const RequestContext& context);

// The request's RefType on the page road, with a fresh empty state cell.
RefType makePageRef(const RequestContext& context);

// --- The status cache ------------------------------------------------------------------------

// An action bound to the session's status cell of this moment: it yields that cell's status,
// asking api.php once if the cell is still empty.
StatusAction statusAction(const RefType& ref);
std::string getStatus(const RefType& ref);
void prefetchStatus(const RefType& ref);

// --- Fetching and processing pages ------------------------------------------------------------

// The record whose game-server reads share one deadline, timeLimits.serverAnswer from now (or the
// record's own, when earlier), named by `what` in its failure: the page handler's reads before
// its road, a settings exchange.
RefType withSharedDeadline(RefType ref, const std::string& what);
// The record whose reads keep their own limits, for what a step with a shared deadline starts:
// a status refresh, a page-load record, a script.
RefType withOwnLimits(RefType ref);

// A plain fetch over the session's pooled connection.
FetchResult serverfetch(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params);
// serverfetch timed for the HTTP log, with a fresh status cell and a status refresh after it.
FetchResult fetchpage(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params);
// Fetch, process-page.lua, the page-load record, and the state stored when the script succeeded.
ProcessedPage processpage(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params);
// Fetch and hand back unchanged.
ProcessedPage passpage(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params);

// The query parameters of each URI in turn, then the form parameters.
FormParams allParamsOf(const std::vector<const Uri*>& uris, const std::optional<FormParams>& params);

// --- Page roads ----------------------------------------------------------------------------------

struct PageTriple {
    std::string text;
    Uri uri;
    HeaderPairs headers;
};

Response defaultPageRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref, bool readable,
                         const FormParams& allparams, StateCell& stateCell);
Response noStateRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref);
PageTriple plainPageRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref);
PageTriple scriptPageRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref,
                          const FormParams& allparams);
// printer.lua on the page, the state stored before and after it when readable, and the answer.
Response runprinter(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const HeaderPairs& headers,
                    const std::optional<FormParams>& params, const std::string& pageText);

// --- The system's own pages ---------------------------------------------------------------------

// "/afterlife.php": the game's page on the plain page road (no intercept.lua or automate.lua),
// printed, and then the session's stateset emptied, so the next page asks the game anew.
Response afterlifePage(const PageRequest& request);
// "/custom-load-settings": the settings kept on the game server taken back into the state, and
// a line saying what was taken over.
Response loadSettingsPage(const PageRequest& request);
// "/custom-logs": the list of detailed logs, or with "which=NAME" in the query the summary of one.
Response logsPage(const PageRequest& request);
// "/custom-settings": with "action" "set state", sets (or, with an empty "value", removes) the
// "name" of the "stateset"; then printer.lua draws the page from the text "Empty page.". Any
// other action is an internal error.
Response settingsPage(const PageRequest& request);
// "/custom-store-settings": the state's settings put on the game server, and a line with the
// length of what was sent.
Response storeSettingsPage(const PageRequest& request);
// "/quelvane-automation-script": the player's trigger for intercept.lua, unless the character's
// "run automation scripts" is "no".
Response automationScriptPage(const PageRequest& request);

// The printed optional parameters of a request for `uri` in debug lines, as paramsForLog shows
// them.
std::string printedParams(const Uri& uri, const std::optional<FormParams>& params);

// --- The login road ------------------------------------------------------------------------------

// A POST of "/login.php": relays the game's hash-based login (a clear-text password is refused
// before anything is sent: a form without "password", or a "password" not empty in the form or
// the query), registers the new session, loads its state and the settings kept on the game
// server, runs automate.lua's login step, starts the compression of the character's older logs
// and sends the browser to "game.php" with the game's cookies.
Response loginRoad(const PageRequest& request);
// Any other request for "/login.php": refused as the login road refuses a "password" not empty
// in the query, else the default page road.
Response loginPage(const PageRequest& request);

// --- Settings on the game server -------------------------------------------------------------

// Puts the cell's settings into the game's action bar, replacing any stored before; gives the
// action bar JSON text that was sent.
std::string storesettings(const RefType& ref, StateCell& stateCell);
// Takes the settings stored in the action bar back into the cell and stores the state; gives the
// printed list of what was taken over, or nothing when the action bar holds no settings.
std::optional<std::string> loadsettings(const RefType& ref, StateCell& stateCell);

// --- The chat handler ------------------------------------------------------------------------------

// The chat worker's handler: relays the request over the session's chat connection and answers
// the game's page with no headers, after chat.lua has worked on "/newchatmessages.php". Loads no
// state, records no page load and caches no status.
Response handlechat(const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context);

}  // namespace quelvane
