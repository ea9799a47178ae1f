// The five kinds of script: their files, globals, host functions and the results they must give.
#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Lua/ScriptHost.h"
#include "State.h"
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {
namespace {

// One row of the table below. Code here passes a ScriptKind around, while run_lua_code takes the
// kind as text, so a row carries both and scriptKindNamed turns the text back into the enumerator.
struct KindInfo {
    ScriptKind kind;
    const char* name;  // chooses the host functions
    // Relative, so it is resolved against the working directory. run_lua_code reads the file anew
    // on each run, so an edited script takes effect at the next one.
    const char* file;
    const char* word;  // names the kind in the wrong-results message
};

// infoOf indexes this array by the enumerator's value, so the rows must stand in the order in
// which ScriptKind declares its kinds. The name and the word differ for chat alone: its script
// runs under the name "whenever", but its error message says "chat".
constexpr std::array<KindInfo, 5> kinds = {{
    {ScriptKind::process, "process", "scripts/process-page.lua", "process"},
    {ScriptKind::printer, "printer", "scripts/printer.lua", "printer"},
    {ScriptKind::chat, "whenever", "scripts/chat.lua", "chat"},
    {ScriptKind::automate, "automate", "scripts/automate.lua", "automate"},
    {ScriptKind::intercept, "intercept", "scripts/intercept.lua", "intercept"},
}};

const KindInfo& infoOf(ScriptKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

// A typed host function from a host operation on the run's request and the script's arguments.
template <class R, class... Args>
TypedHostFunctionRegistrar typed(R (*operation)(const RefType&, Args...)) {
    // The registrar runs once per interpreter state. The function it registers holds its own share
    // of ref, so the request lives as long as the script can call it. Parameter types lose const
    // and reference, so a const std::string& parameter becomes a std::string that the call owns
    // while the operation reads it.
    return [operation](LuaStateRef lua, const std::string& name, const RunRef& ref) {
        lua.registerHostFunction(
            name, std::function<R(std::remove_cvref_t<Args>...)>(
                      [operation, ref](std::remove_cvref_t<Args>... args) -> R { return operation(*ref, args...); }));
    };
}

// A raw host function from a host operation on the run's request and the stack.
RawHostFunctionMaker raw(int (*operation)(const RefType&, LuaStateRef)) {
    // Two steps: the maker is kept in the table for the whole process, and each run calls it with
    // its own ref to get a function bound to that run. The int is the operation's result count;
    // registerLuaFunction logs the call when it is not negative.
    return [operation](const RunRef& ref) -> RawHostFunction {
        return [operation, ref](LuaStateRef lua) { return operation(*ref, lua); };
    };
}

// Takes the request just to fit the signature that raw expects, as luaMakeHref needs the stack
// alone. The small adapters below do the same for typed.
int makeHrefOfRun(const RefType&, LuaStateRef lua) { return luaMakeHref(lua); }

// The script gets a text, not a boolean. In Lua the string "no" counts as true, so a script has to
// compare the result with "yes".
std::string canReadStateText(const RefType& ref) { return canReadState(ref) ? "yes" : "no"; }

std::string currentVersionOfRun(const RefType&) { return currentVersion(); }

std::string latestVersionOfRun(const RefType&) { return latestVersion(); }

std::string parseTableStringOfRun(const RefType&, const std::string& printedParams) {
    return parseTableString(printedParams);
}

void resetFightStateOfRun(const RefType& ref) { resetFightState(*ref.stateCell); }

void debugPrint(const RefType& ref, const std::string& text) {
    lua_log_line(ref, "quelvane_debug_print: " + text, [] {});
}

// Rows in registration order: make_href first, then the data getters every kind gets (from
// get_semirare_encounters to get_recipes, can_read_state and parse_table_string among them),
// then the functions of particular kinds.
std::vector<HostFunctionRow> makeHostFunctionRows() {
    using enum ScriptKind;
    // A kind added to ScriptKind must be added here too, or its scripts get none of the common
    // functions.
    const std::vector<ScriptKind> all = {process, printer, chat, automate, intercept};
    // A function left out for a kind is a nil global in its scripts, and calling it raises a Lua
    // error. So a printer script can read state and reset the fight state but has no set_state,
    // and a chat script has its own store in place of get_state.
    return {
        {"make_href", all, raw(&makeHrefOfRun)},
        {"get_semirare_encounters", all, raw(&luaGetSemirareEncounters)},
        {"get_inventory_counts", all, raw(&luaGetInventoryCounts)},
        {"get_status_info", all, raw(&luaGetStatusInfo)},
        {"get_item_data_by_id", all, raw(&luaGetItemDataById)},
        {"get_item_data_by_name", all, raw(&luaGetItemDataByName)},
        {"get_fallback_choicespoilers", all, raw(&luaGetFallbackChoicespoilers)},
        {"get_pulverize_groups", all, raw(&luaGetPulverizeGroups)},
        {"get_faxbot_monsterlist", all, raw(&luaGetFaxbotMonsterlist)},
        {"get_current_quelvane_version", all, typed(&currentVersionOfRun)},
        {"get_latest_quelvane_version", all, typed(&latestVersionOfRun)},
        {"can_read_state", all, typed(&canReadStateText)},
        {"parse_table_string", all, typed(&parseTableStringOfRun)},
        {"get_recipes", all, typed(&luaGetRecipes)},
        {"get_state", {process, printer, automate, intercept}, typed(&luaGetState)},
        {"set_state", {process, automate, intercept}, typed(&luaSetState)},
        {"reset_fight_state", {process, printer}, typed(&resetFightStateOfRun)},
        {"submit_page", {automate, intercept}, raw(&luaSubmitPage)},
        {"get_api_itemid_info", {automate, intercept}, raw(&luaGetApiItemidInfo)},
        {"get_character_name", {chat}, typed(&luaGetCharacterName)},
        {"get_player_id", {chat}, typed(&luaGetPlayerId)},
        {"get_chat_state", {chat}, typed(&luaGetChatState)},
        {"set_chat_state", {chat}, typed(&luaSetChatState)},
    };
}

bool rowHasKind(const HostFunctionRow& row, ScriptKind kind) {
    return std::find(row.kinds.begin(), row.kinds.end(), kind) != row.kinds.end();
}

// The page text or the intercept script's (text, URL) from the chunk's results.
template <class Result, class Check>
ScriptOutcome<Result> checkedResults(ScriptKind kind, ScriptOutcome<ScriptResults> outcome, Check check) {
    // A script that failed to load or run keeps its own message and traceback; the check sees just
    // the results of a chunk that ran to its end.
    if (auto* failure = std::get_if<ScriptFailure>(&outcome)) return std::move(*failure);
    // The check moves the texts out only of results it accepts; others are printed below.
    ScriptResults& results = std::get<ScriptResults>(outcome);
    if (std::optional<Result> result = check(results)) return std::move(*result);
    // The traceback is empty because the chunk raised no error; it merely returned the wrong
    // values. A chat script that returns two texts ends here with "Lua chat call error, return
    // values = " and both of them printed.
    return ScriptFailure{
        std::string("Lua ") + infoOf(kind).word + " call error, return values = " + printValue(results), ""};
}

ScriptOutcome<std::string> runPageScript(ScriptKind kind, const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                         const std::string& pageText, const FormParams& params) {
    const std::string printedParams = printValue(params);
    // path and query come from pageUri, requestpath and requestquery from requestUri. Both
    // arguments have the same type, so swapping them would compile and quietly exchange these
    // globals.
    const ScriptGlobals globals = {
        {"path", pageUri.path},           {"query", pageUri.query},           {"params", printedParams},
        {"requestpath", requestUri.path}, {"requestquery", requestUri.query}, {"text", pageText},
    };
    const KindInfo& info = infoOf(kind);
    return checkedResults<std::string>(kind, run_lua_code(info.name, info.file, ref, globals),
                                       [](ScriptResults& results) -> std::optional<std::string> {
                                           if (results.size() != 1) return std::nullopt;
                                           // The element is itself optional. A single result that
                                           // could not be read as text is empty, so it comes back
                                           // as nothing and is refused like a wrong count.
                                           return std::move(results[0]);
                                       });
}

}  // namespace

// Never destroyed: scripts may still run on detached threads while the process exits.
const std::vector<HostFunctionRow>& hostFunctionRows() {
    // Built by the first call, which the language makes safe between threads, and shared unchanged
    // by later runs.
    static const NoDestructor<const std::vector<HostFunctionRow>> rows(makeHostFunctionRows());
    return *rows;
}

// Matches the name field, not the word: "whenever" gives ScriptKind::chat, while "chat" throws.
// run_lua_code calls this before its try block, so the error leaves it as an exception and not as
// a ScriptFailure.
ScriptKind scriptKindNamed(const std::string& name) {
    for (const KindInfo& info : kinds) {
        if (name == info.name) return info.kind;
    }
    throw std::runtime_error("run_lua_code: unknown kind of script " + printValue(name));
}

void registerHostFunctions(LuaStateRef lua, const RunRef& ref, ScriptKind kind) {
    for (const HostFunctionRow& row : hostFunctionRows()) {
        if (!rowHasKind(row, kind)) continue;
        // Raw functions go through registerLuaFunction, which logs their calls and turns a C++
        // exception into a Lua error. A typed registrar registers itself on the state.
        if (const auto* raw = std::get_if<RawHostFunctionMaker>(&row.make)) {
            registerLuaFunction(ref, lua, row.name, (*raw)(ref));
        } else {
            std::get<TypedHostFunctionRegistrar>(row.make)(lua, row.name, ref);
        }
    }
}

// Not a row of the table, so no kind is checked and each run gets it.
void registerDebugPrint(LuaStateRef lua, const RunRef& ref) {
    const TypedHostFunctionRegistrar registrar = typed(&debugPrint);
    registrar(lua, "quelvane_debug_print", ref);
}

ScriptOutcome<std::string> runProcessScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                            const std::string& pageText, const FormParams& params) {
    return runPageScript(ScriptKind::process, ref, requestUri, pageUri, pageText, params);
}

ScriptOutcome<std::string> runPrinterScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                            const std::string& pageText, const FormParams& params) {
    return runPageScript(ScriptKind::printer, ref, requestUri, pageUri, pageText, params);
}

ScriptOutcome<std::string> runChatScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                         const std::string& pageText, const FormParams& params) {
    return runPageScript(ScriptKind::chat, ref, requestUri, pageUri, pageText, params);
}

ScriptOutcome<std::string> runAutomateScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             const std::string& pageText, const FormParams& params) {
    return runPageScript(ScriptKind::automate, ref, requestUri, pageUri, pageText, params);
}

// The one kind that is given no page: it sets no path, query or text global, so its log entry says
// "no text", and its script must supply both a text and a URL.
ScriptOutcome<std::pair<std::string, Uri>> runInterceptScript(const RefType& ref, const Uri& requestUri,
                                                              const FormParams& params,
                                                              const std::string& requestType) {
    const std::string printedParams = printValue(params);
    const ScriptGlobals globals = {
        {"requestpath", requestUri.path},
        {"requestquery", requestUri.query},
        {"params", printedParams},
        {"request_type", requestType},
    };
    const KindInfo& info = infoOf(ScriptKind::intercept);
    using Page = std::pair<std::string, Uri>;
    return checkedResults<Page>(ScriptKind::intercept, run_lua_code(info.name, info.file, ref, globals),
                                [](ScriptResults& results) -> std::optional<Page> {
                                    // The count is tested first, so the indexing stays in range. A
                                    // lone text, a third value or a result not readable as text is
                                    // refused, with nothing moved out yet, so the message can
                                    // still print them all.
                                    if (results.size() != 2 || !results[0] || !results[1]) return std::nullopt;
                                    return Page(std::move(*results[0]), mkuri(*results[1]));
                                });
}

}  // namespace quelvane
