/*
 * Answers one page request. handlereqWith builds a record with makePageRef, tries to load the
 * state into the record's cell, and then walks the table of special paths; the first entry that
 * matches answers, and a request without a match goes to defaultPageRoad. The record carries its
 * fetch and status functions as members, so later steps call through it and another handler can
 * swap them. A state that fails to load does not end the request: it only decides which road is
 * open.
 */
#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "proxy.h"
#include "Threads.h"
#include "ZeV/Command.h"
#include "ZeV/Info.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

void startDataUpdate() {
    startTask([] {
        try {
            updateDataFiles();
        } catch (const std::exception&) {
            // the update reports its own failures; this request does not wait for it
        }
    });
}

// Loads the request's state into its cell; a failure leaves the request without state.
void loadState(const RefType& ref, const Uri& uri) {
    // Both steps share one try: when the status fails, the state load is skipped too and the cell
    // stays as makePageRef made it.
    try {
        (void)ref.getStatus(ref);  // the status cache is filled before the state is loaded
        std::optional<StateSets> state =
            logtime_interval(ref, "loadstate: " + uriForLog(uri).toString(), [&] { return loadStatesets(ref); });
        ref.stateCell->set(std::move(state));
    } catch (const std::exception& e) {
        printLine("loadstate exception: " + std::string(e.what()));
    }
}

// A request without "pwd" never matches. allparams holds the query before the form, so with
// "?pwd=a" and a form pwd of "b" it is "a" that is compared.
bool pwdMatches(const PageRequest& request) {
    const std::optional<std::string> pwd = firstValue(request.allparams, "pwd");
    return pwd && *pwd == getPwd(request.ref);
}

Response runSpecialPath(const SpecialPath& special, const PageRequest& request) {
    // Checked before the pwd, so an unreadable state leads to noStateRoad even if the pwd is wrong
    // as well.
    if (special.needsReadableState && !request.readable) {
        printLine(
            "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, "
            "and don't log in while in valhalla!");
        return noStateRoad(request.uri, request.params, request.ref);
    }
    if (special.checksPwd && !pwdMatches(request)) return makeHtmlResponse("Invalid pwd field", request.uri, {});
    return special.action(request);
}

}  // namespace

RefType makePageRef(const RequestContext& context) {
    RefType ref;
    ref.processedFetch = processpage;
    ref.pageFetch = fetchpage;
    ref.plainFetch = serverfetch;
    ref.getStatus = getStatus;
    ref.statusAction = statusAction;
    ref.prefetchStatus = prefetchStatus;
    ref.connection = context.connection;
    // Copies of the record share this cell through the pointer, so a state set through one copy is
    // seen by the others.
    ref.stateCell = std::make_shared<StateCell>();
    ref.sessionData = context.sessionData;
    ref.logQueue = context.logQueue;
    ref.emptyListCell = context.emptyListCell;
    return ref;
}

Response handlereqWith(const SpecialPaths& specialPaths, const Uri& uri, const std::optional<FormParams>& params,
                       const RequestContext& context) {
    // A record with just the two logging fields, so the arrival is logged before anything else is
    // done for the request.
    RefType early;
    early.logQueue = context.logQueue;
    early.emptyListCell = context.emptyListCell;
    log_debug_msg(early, "proxy handler: " + uriForLog(uri).toString() + " [" + printedParams(uri, params) + "]");
    startDataUpdate();

    PageRequest request{uri, params, makePageRef(context), allParamsOf({&uri}, params), false};
    // One slow game server may hold this step, and every session behind it, only so long.
    loadState(withSharedDeadline(request.ref, "proxy handler: reading the status and the state"), uri);
    // The load ran on a copy with a deadline; request.ref sees its result through the shared cell
    // but does not carry that deadline into the road.
    request.readable = canReadState(request.ref);
    log_debug_msg(request.ref, std::string("proxy handler: state{") + (request.readable ? "True" : "False") +
                                   "}, allparams [" + printValue(*paramsForLog(uri, request.allparams)) + "]");

    for (const SpecialPath& special : specialPaths)
        if (special.path == uri.path && (!special.needsForm || params)) return runSpecialPath(special, request);
    return defaultPageRoad(uri, params, request.ref, request.readable, request.allparams, *request.ref.stateCell);
}

Response handlereq(const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context) {
    return handlereqWith(systemSpecialPaths(), uri, params, context);
}

// The flags are needsForm, needsReadableState and checksPwd, in that order. "/login.php" appears
// twice and the order matters: with a form the first entry takes it, which lets loginRoad
// dereference the params; without one it falls to loginPage. Neither needs a readable state.
const SpecialPaths& systemSpecialPaths() {
    // Never destroyed: the page worker may still look a path up while the process exits.
    static const SpecialPaths& paths = *new const SpecialPaths{
        {"/afterlife.php", false, false, false, afterlifePage},
        {"/custom-load-settings", false, true, true, loadSettingsPage},
        {"/custom-logs", false, true, false, logsPage},
        {"/custom-settings", false, true, true, settingsPage},
        {"/custom-store-settings", false, true, true, storeSettingsPage},
        {"/quelvane-automation-script", false, true, true, automationScriptPage},
        {"/login.php", true, false, false, loginRoad},
        {"/login.php", false, false, false, loginPage},
    };
    return paths;
}

}  // namespace quelvane
