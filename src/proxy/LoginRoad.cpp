// The login road: the game's hash-based login relayed, the new session registered and its state,
// settings and automation set up before the browser goes on to "game.php".
#include <algorithm>
#include <stdexcept>

#include "Logging.h"
#include "Lua.h"
#include "proxy.h"
#include "State.h"
#include "Threads.h"
#include "ZeV/Api.h"
#include "ZeV/Command.h"
#include "ZeV/Network.h"

namespace quelvane {

namespace {

const char* const cleartextRefused =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
    "especially for proxy connections. Enable javascript to use ZeV's safer hash-based login system!";

// The hash-based form sends an empty "password"; any other value, in the form or in the query,
// would take the password to the game in clear text, as would a form that has no such field.
bool sendsClearTextPassword(const PageRequest& request) {
    if (request.params && !firstValue(*request.params, "password")) return true;
    return std::any_of(request.allparams.begin(), request.allparams.end(),
                       [](const auto& param) { return param.first == "password" && !param.second.empty(); });
}

Response clearTextRefused() { return makeHtmlResponse(cleartextRefused, mkuri("/login-denied"), {}); }

// The request's record with the new cookie and a status cache of its own, empty: the session's
// cells hold the old cookie's status, which may be another character's or none at all.
RefType loginRef(const RefType& ref, const std::string& cookie) {
    // The copy still points at the request's state cell, so the state loaded through it is also
    // what request.ref sees; only the cookie and the status cell differ.
    RefType login = ref;
    login.connection.cookieHeader = cookie;
    // There are two levels here: the outer cell names the status cell in use, and the inner one
    // holds nullopt until a status has been fetched. Replacing only the inner one would also
    // change the cell shared with the session's other requests.
    login.sessionData.statusCacheCell =
        std::make_shared<Cell<std::shared_ptr<StatusCell>>>(std::make_shared<StatusCell>(std::nullopt));
    return login;
}

// A missing key throws, which ends setUpLogin and is caught in loginRoad.
std::string sessionName(const RefType& ref, const std::string& key) {
    std::optional<std::string> value = getState(*ref.stateCell, "session", key);
    if (!value) throw std::runtime_error("the loaded session stateset has no " + printValue(key));
    return *value;
}

void runLoginAutomation(const RefType& ref, const PageRequest& request, const Uri& loginUri) {
    // A fixed text stands where a page's text would go, and the script's result is dropped. A
    // failure is only printed, so it does not stop the login.
    ScriptOutcome<std::string> automated =
        runAutomateScript(ref, request.uri, loginUri, "quelvane login redirect", request.allparams);
    if (auto* failure = std::get_if<ScriptFailure>(&automated))
        printLine("automate.lua login error: " + failure->message + "\n" + failure->traceback);
    // Stored whether or not the script succeeded, so changes made before a failure are kept too.
    storeStatesets(ref);
}

// The settings kept on the game server are the player's convenience: an exchange that fails
// costs them, never the login.
std::string loadedSettings(const RefType& ref) {
    try {
        return loadsettings(ref, *ref.stateCell).value_or("nothing");
    } catch (const std::exception& e) {
        return "failed: " + std::string(e.what());
    }
}

void startLogCompression(const std::string& character, int64_t ascension) {
    // The task may outlive the request, so it holds its own copies of both values and catches its
    // own exceptions.
    startTask([character, ascension] {
        try {
            compressOldLogs(character, ascension);
        } catch (const std::exception& e) {
            printLine("compressOldLogs error: " + std::string(e.what()));
        }
    });
}

// Everything after the game gave a cookie; any failure here leaves the browser on the game's
// answer without "game.php".
Response setUpLogin(const PageRequest& request, const FetchResult& login, const std::string& cookie) {
    const RefType ref = loginRef(request.ref, cookie);
    printLine("login.php getting state");
    const ApiStatusFields status = getApiStatusFields(ref);
    const std::string name = status.name();
    const int64_t ascension = status.ascensionNumber();
    const std::optional<std::string> key = sessionKeyFromCookie(cookie);
    printLine("Registering new login: " +
              printValue(std::make_tuple(key, ref.connection.serverUri.toString(), name, ascension)));
    if (!key) throw std::runtime_error("the new cookie has no PHPSESSID value");
    ref.connection.registerSession(*key, ref.connection.serverUri, name, ascension);
    clearSessionState(ref);
    ref.stateCell->set(loadStatesets(ref));
    storeStatesets(ref);

    const std::string character = sessionName(ref, "character");
    const std::string ascensionText = sessionName(ref, "ascension number");
    printLine("Logging in as " + character + " (ascension " + ascensionText + ")");
    printLine("loaded settings: " + loadedSettings(ref));
    const std::optional<std::string> automation = getState(*ref.stateCell, "character", "run automation scripts");
    printLine("run automation scripts?: " + printValue(automation));
    if (automation != "no") runLoginAutomation(ref, request, login.finalUri);
    if (std::optional<int64_t> number = maybeRead<int64_t>(ascensionText)) startLogCompression(character, *number);

    printLine("login.php redirect");
    HeaderPairs headers = login.headers;
    headers.emplace_back("Location", "game.php");
    return makeRedirectResponse(login.pageText, request.uri, headers);
}

}  // namespace

Response loginRoad(const PageRequest& request) {
    if (sendsClearTextPassword(request)) return clearTextRefused();
    const FormParams& form = *request.params;

    printLine("Logging in...");
    const RefType& ref = request.ref;
    const FetchResult login = postLogin(request.uri, form, ref.connection);
    printLine("Login fetch " + printValue(request.uri.path) + ", gave " + printValue(login.finalUri.path));
    log_debug_msg(ref, "quelvane:login.php (handling request, logging in)");
    const std::optional<std::string> cookie = firstValue(login.headers, "Set-Cookie");
    printLine(std::string("new_cookie: ") + (cookie ? "Just (not shown)" : "Nothing"));
    if (!cookie) {
        printLine("Error: No cookie from logging in!");
        printLine("  headers: " + printValue(login.headers));
        printLine("  url: " + uriForLog(login.finalUri).toString());
        return runprinter(ref, request.uri, login.finalUri, login.headers, request.params, login.pageText);
    }
    try {
        return setUpLogin(request, login, *cookie);
    } catch (const std::exception& e) {
        printLine(
            "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
            "combat, in a choice adventure or in valhalla.");
        printLine("Login error: " + std::string(e.what()));
        return makeRedirectResponse(login.pageText, request.uri, login.headers);
    }
}

Response loginPage(const PageRequest& request) {
    if (sendsClearTextPassword(request)) return clearTextRefused();
    return defaultPageRoad(request.uri, request.params, request.ref, request.readable, request.allparams,
                           *request.ref.stateCell);
}

}  // namespace quelvane
