/*
 * Answers a page request by loading the page, running the Lua scripts over it and wrapping the
 * result as an HTML response. defaultPageRoad picks the way: noStateRoad when the state can't be
 * read, otherwise the plain or the scripted road, and both of those hand back a PageTriple of
 * text, address and headers. runprinter is the usual last step, which runs the printer script on
 * that text and stores the statesets around it. Script failures travel as values, not exceptions,
 * and end as an error message on the page text at hand.
 */
#include <cstdio>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Lua.h"
#include "proxy.h"
#include "State.h"
#include "ZeV/Command.h"

namespace quelvane {

namespace {

std::string scriptError(const ScriptFailure& failure) { return failure.message + "\n" + failure.traceback; }

std::string withAllParams(const Uri& uri, const FormParams& allparams) {
    return uriForLog(uri).toString() + " [" + printValue(*paramsForLog(uri, allparams)) + "]";
}

// The page printed with printf's "%s | %s (from %s), size %d, params: %s".
std::string gotUriLine(const Uri& pageUri, const Uri& requestUri, const std::string& pageText,
                       const std::optional<FormParams>& params) {
    // The query and the requested address go through uriForLog, because a password in a query
    // string must not reach the logs. The size is that of the text before printer.lua has changed
    // it.
    return "handlereq: got uri: " + pageUri.path + " | " + uriForLog(pageUri).query + " (from " +
           uriForLog(requestUri).toString() + "), size " + std::to_string(pageText.size()) +
           ", params: " + printedParams(requestUri, params);
}

// Before the game ends the session, so the settings follow the character elsewhere. A store
// that fails keeps the logout going: the player is told, and the game session still ends. Gives
// the failure's message.
std::optional<std::string> storeSettingsBeforeLogout(const RefType& ref, StateCell& stateCell) {
    try {
        const std::string stored = storesettings(ref, stateCell);
        // The count covers the whole action bar as posted, since storesettings returns that text
        // and not the settings alone.
        printLine("stored settings on server (" + std::to_string(stored.size()) + " bytes.)");
        return std::nullopt;
    } catch (const std::exception& e) {
        const std::string failure = "Failed to store settings on server: " + std::string(e.what());
        printLine(failure);
        return failure;
    }
}

}  // namespace

Response defaultPageRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref, bool readable,
                         const FormParams& allparams, StateCell& stateCell) {
    log_debug_msg(ref, "page not specifically handled: " + uriForLog(uri).toString());
    if (!readable) {
        printLine("can't currently read state");
        return noStateRoad(uri, params, ref);
    }
    // Must come before the page is fetched: loading /logout.php ends the session that the settings
    // exchange needs. The failure is kept until there is a page to show it on.
    const std::optional<std::string> settingsFailure =
        uri.path == "/logout.php" ? storeSettingsBeforeLogout(ref, stateCell) : std::nullopt;
    // Only the exact value "no" turns the scripts off. An unset value is an empty optional, which
    // differs from "no", so the scripts run by default.
    std::optional<std::string> automation = getState(stateCell, "character", "run automation scripts");
    PageTriple page =
        automation == "no" ? plainPageRoad(uri, params, ref) : scriptPageRoad(uri, params, ref, allparams);
    // Added before runprinter, so printer.lua gets the message as part of the page text.
    if (settingsFailure) page.text = addErrorMessage(*settingsFailure, page.text);
    log_debug_msg(ref, "handling: " + uriForLog(page.uri).toString() + "  <- " + withAllParams(uri, allparams));
    return runprinter(ref, uri, page.uri, page.headers, params, page.text);
}

Response noStateRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref) {
    PageTriple page = plainPageRoad(uri, params, ref);
    // Tests the address the fetch ended at, not the one asked for: a request for /main.php that
    // lands on /fight.php is caught too. These two pages skip printer.lua and go out with the
    // error message instead.
    if (page.uri.path == "/fight.php" || page.uri.path == "/choice.php")
        return makeHtmlResponse(addErrorMessage("Error: quelvane can't read state!", page.text), page.uri, {});
    return runprinter(ref, uri, page.uri, page.headers, params, page.text);
}

PageTriple plainPageRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref) {
    ProcessedPage page = ref.processedFetch(ref, uri, params);
    // A failed fetch still gives a page: its text is shown preformatted, and the printer runs on
    // it as on any other.
    std::string text = page.failed ? "<pre>" + page.pageText + "</pre>" : std::move(page.pageText);
    log_debug_msg(ref, "return page: " + uriForLog(uri).toString() + " [" + printedParams(uri, params) + "]");
    return PageTriple{std::move(text), std::move(page.finalUri), {{"Content-Type", "text/html; charset=UTF-8"}}};
}

// Runs intercept.lua, which yields a text and the address it came from, then automate.lua on both.
// The address stays the one intercept gave, whatever automate does to the text.
PageTriple scriptPageRoad(const Uri& uri, const std::optional<FormParams>& params, const RefType& ref,
                          const FormParams& allparams) {
    std::string shown = withAllParams(uri, allparams);
    log_debug_msg(ref, "run-intercept: " + shown);
    ScriptOutcome<std::pair<std::string, Uri>> intercepted =
        logtime_interval(ref, "intercepting: " + uriForLog(uri).toString(),
                         [&] { return runInterceptScript(ref, uri, allparams, params ? "POST" : "GET"); });
    log_debug_msg(ref, "ran-intercept: " + shown);
    if (auto* failure = std::get_if<ScriptFailure>(&intercepted)) {
        printLine("intercept.lua error: " + scriptError(*failure));
        // With no page to go on, automate.lua is skipped and the address becomes /error, which is
        // what the printer then sees.
        return PageTriple{
            addErrorMessage("intercept.lua error: " + scriptError(*failure), "{No page loaded.}"), mkuri("/error"), {}};
    }
    // Named references, not structured bindings: a lambda below captures them.
    const std::string& text = std::get<std::pair<std::string, Uri>>(intercepted).first;
    const Uri& pageUri = std::get<std::pair<std::string, Uri>>(intercepted).second;
    log_debug_msg(ref, "run-automate: " + shown);
    ScriptOutcome<std::string> automated = logtime_interval(ref, "automating: " + uriForLog(uri).toString(), [&] {
        return runAutomateScript(ref, uri, pageUri, text, allparams);
    });
    log_debug_msg(ref, "ran-automate: " + shown);
    if (auto* failure = std::get_if<ScriptFailure>(&automated)) {
        printLine("automate.lua error: " + scriptError(*failure));
        // The page is already loaded here, and loading it may have acted in the game, so its text
        // is kept and shown under the message.
        return PageTriple{addErrorMessage("automate.lua error: " + scriptError(*failure), text), pageUri, {}};
    }
    return PageTriple{std::get<std::string>(std::move(automated)), pageUri, {}};
}

Response runprinter(const RefType& ref, const Uri& requestUri, const Uri& pageUri, const HeaderPairs& headers,
                    const std::optional<FormParams>& params, const std::string& pageText) {
    log_debug_msg(ref, gotUriLine(pageUri, requestUri, pageText, params));
    // Asked once and kept, so that the stores before and after the printer go by the same answer.
    bool readable = canReadState(ref);
    if (readable) {
        log_debug_msg(ref, "handlereq: saving state");
        storeStatesets(ref);
    } else {
        log_debug_msg(ref, "handlereq: no state yet");
    }
    ScriptOutcome<std::string> printed = logtime_interval(ref, "printing: " + uriForLog(requestUri).toString(), [&] {
        return runPrinterScript(ref, requestUri, pageUri, pageText, allParamsOf({&requestUri, &pageUri}, params));
    });
    // A second store, for what printer.lua itself changed in the state; it happens even when the
    // script failed.
    if (readable) storeStatesets(ref);
    // If the printer fails, the player gets the unprinted page with the error, so pageText must
    // not be moved from before this point.
    std::string body =
        std::holds_alternative<ScriptFailure>(printed)
            ? addErrorMessage("printer.lua error: " + scriptError(std::get<ScriptFailure>(printed)), pageText)
            : std::get<std::string>(std::move(printed));
    return makeHtmlResponse(std::move(body), pageUri, headers);
}

}  // namespace quelvane
