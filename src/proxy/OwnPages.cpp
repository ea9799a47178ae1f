// The system's own pages behind the special paths: the afterlife, the settings exchange on the
// player's request, the log pages, the settings page and the automation trigger.
#include <stdexcept>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "LogParser.h"
#include "Lua.h"
#include "proxy.h"
#include "State.h"
#include "ZeV/Command.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// "which=" up to the first "." or "&" of the query, when the query names exactly one log; the
// links of the log list encode it.
std::optional<std::string> requestedLogName(const Uri& uri) {
    const std::vector<std::vector<std::string>> matches = matchAll("which=([^.&]+)", uri.query);
    if (matches.size() != 1) return std::nullopt;
    return decodeFormComponent(matches[0][0]);
}

void setStateValue(const PageRequest& request) {
    const std::optional<std::string> stateset = firstValue(request.allparams, "stateset");
    const std::optional<std::string> name = firstValue(request.allparams, "name");
    const std::optional<std::string> value = firstValue(request.allparams, "value");
    if (!stateset || !name || !value) return;
    changeStateValue(*request.ref.stateCell, *stateset, *name, *value);
}

// intercept.lua's page, or its failure in a box on a placeholder page.
PageTriple interceptedPage(ScriptOutcome<std::pair<std::string, Uri>> intercepted) {
    if (const auto* failure = std::get_if<ScriptFailure>(&intercepted)) {
        const std::string error = "intercept.lua error: " + failure->message + "\n" + failure->traceback;
        printLine(error);
        return PageTriple{addErrorMessage(error, "{ Quelvane automation script. }"), mkuri("/error"), {}};
    }
    auto& [text, pageUri] = std::get<std::pair<std::string, Uri>>(intercepted);
    return PageTriple{std::move(text), std::move(pageUri), {}};
}

}  // namespace

Response afterlifePage(const PageRequest& request) {
    const PageTriple page = plainPageRoad(request.uri, request.params, request.ref);
    Response answer = runprinter(request.ref, request.uri, page.uri, page.headers, request.params, page.text);
    // Emptied only now: the state saves around printer.lua would write the old session back, and
    // the next page would load the ended ascension again.
    clearSessionState(request.ref);
    return answer;
}

Response loadSettingsPage(const PageRequest& request) {
    const std::optional<std::string> taken = loadsettings(request.ref, *request.ref.stateCell);
    return makeHtmlResponse(
        taken ? "Settings loaded: " + *taken + "." : "Error: No quelvane settings stored on server.", request.uri, {});
}

Response logsPage(const PageRequest& request) {
    return makeHtmlResponse(customLogsPage(requestedLogName(request.uri)), request.uri, {});
}

Response settingsPage(const PageRequest& request) {
    const std::optional<std::string> action = firstValue(request.allparams, "action");
    if (action && *action != "set state")
        throw std::runtime_error("custom-settings: unknown action " + printValue(*action));
    if (action) setStateValue(request);
    return runprinter(request.ref, request.uri, request.uri, {}, request.params, "Empty page.");
}

Response storeSettingsPage(const PageRequest& request) {
    const std::string sent = storesettings(request.ref, *request.ref.stateCell);
    return makeHtmlResponse("Stored " + std::to_string(sent.size()) + " bytes.", request.uri, {});
}

Response automationScriptPage(const PageRequest& request) {
    if (getState(*request.ref.stateCell, "character", "run automation scripts") == "no")
        return makeHtmlResponse(
            "Automation is currently disabled (scripts are not allowed to download pages). Go to the quelvane "
            "settings to change it.",
            request.uri, {});
    const std::string shown =
        uriForLog(request.uri).toString() + " [" + printValue(*paramsForLog(request.uri, request.allparams)) + "]";
    log_debug_msg(request.ref, "run-intercept: " + shown);
    ScriptOutcome<std::pair<std::string, Uri>> intercepted =
        runInterceptScript(request.ref, request.uri, request.allparams, request.params ? "POST" : "GET");
    log_debug_msg(request.ref, "ran-intercept: " + shown);
    PageTriple page = interceptedPage(std::move(intercepted));
    log_debug_msg(request.ref, "handling: " + uriForLog(page.uri).toString() + "  <- " + shown);
    return runprinter(request.ref, request.uri, page.uri, page.headers, request.params, page.text);
}

}  // namespace quelvane
