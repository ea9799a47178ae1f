// The script host's own parts, for its files and their tests: the runner, the registration of
// host functions by kind, the host functions themselves and the values they hand to Lua.
//
// Everything here talks to Lua through the binding only (Scripting/LuaModded.h), so texts cross
// byte for byte, tables a script hands in are read raw, and every state is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Cells.h"
#include "Lua.h"
#include "Scripting/LuaModded.h"
#include "ZeV/UtilTypes.h"

namespace quelvane {

class JsonValue;

// --- Running scripts --------------------------------------------------------------------------

// (name, value) pairs that become Lua string globals, in order; a later name replaces an earlier.
// The values are viewed, not copied (the page's text is one of them): they outlive the run.
using ScriptGlobals = std::vector<std::pair<std::string, std::string_view>>;
// The chunk's return values in order: the text of a string or number, absent for anything else.
using ScriptResults = std::vector<std::optional<std::string>>;

// Runs the script file at `path` (relative to the working directory, read anew every run) as one
// chunk. `kind` is a kind name ("process", "printer", "whenever", "automate", "intercept") and
// chooses the host functions; any other name is an internal error. A missing or unreadable file
// raises its file error; a load or run failure of the script is a failure value.
ScriptOutcome<ScriptResults> run_lua_code(const std::string& kind, const std::string& path, const RefType& ref,
                                          const ScriptGlobals& globals);

// The request of a run, shared by the run's host functions (one copy per run, not one each).
using RunRef = std::shared_ptr<const RefType>;

// Makes the raw host function `function` the global `name`: each successful call writes the
// Lua-log entry "runluafunction " + name; an exception it raises prints "lua error: " and its
// text, and becomes a Lua error with that text.
void registerLuaFunction(const RunRef& ref, LuaStateRef lua, const std::string& name, RawHostFunction function);

// --- The host functions of each kind -----------------------------------------------------------

enum class ScriptKind { process, printer, chat, automate, intercept };

// How a host function becomes a global of a run, bound to the run's request. A raw function
// reads its arguments from the stack itself and is registered with registerLuaFunction; a typed
// one registers itself with the binding's registerHostFunction.
using RawHostFunctionMaker = std::function<RawHostFunction(const RunRef&)>;
using TypedHostFunctionRegistrar = std::function<void(LuaStateRef, const std::string& name, const RunRef&)>;

struct HostFunctionRow {
    std::string name;
    std::vector<ScriptKind> kinds;
    std::variant<RawHostFunctionMaker, TypedHostFunctionRegistrar> make;
};

// The host functions registered before the globals of a run, in registration order.
// `quelvane_debug_print`, which every kind gets, is registered after the globals.
const std::vector<HostFunctionRow>& hostFunctionRows();

// The kind of a kind name; any other name is an internal error.
ScriptKind scriptKindNamed(const std::string& name);
// The rows of the registration table that the kind gets.
void registerHostFunctions(LuaStateRef lua, const RunRef& ref, ScriptKind kind);
// `quelvane_debug_print`, registered after the globals.
void registerDebugPrint(LuaStateRef lua, const RunRef& ref);

// --- Page requests from scripts ---------------------------------------------------------------

// The parameter table at the positive stack index, read raw: its elements t[1], t[2], ... up to
// the first nil, each a table of string keys and values whose "key" and "value" fields make one
// parameter, in element order. Any other element or field is a user error.
FormParams readParamTable(LuaStateRef lua, int index);

// The raw host functions. make_href (URL, optional parameter table) gives a link: the URL as it
// is, or its path and the form-encoded parameters. submit_page (method, URL, optional parameter
// table) loads the URL's path from the session's game server as the browser would get it, by
// "GET" or "POST", and gives the page text and the final URL. get_api_itemid_info (item id)
// gives api.php's description of the item as a Lua value, or nothing for an id that is no
// number. Refused calls are user errors with the message the script writer reads.
int luaMakeHref(LuaStateRef lua);
int luaSubmitPage(const RefType& ref, LuaStateRef lua);
int luaGetApiItemidInfo(const RefType& ref, LuaStateRef lua);

// --- State access from scripts -----------------------------------------------------------------

// get_state and set_state. The statesets open to scripts: "session", "day", "ascension" (read
// and write), "character" (read only) and the pseudo-stateset "fight" (the "fight." keys of
// "day"). Both refuse with a user error before the state is loaded and for any other name; an
// absent key reads as "", and setting "" removes the key.
std::string luaGetState(const RefType& ref, const std::string& stateset, const std::string& key);
void luaSetState(const RefType& ref, const std::string& stateset, const std::string& key, const std::string& value);

// The chat script's own store: the state file "chat-" + character name + ".state". An absent key
// reads as ""; a set never removes a key.
std::string luaGetChatState(const RefType& ref, const std::string& key);
void luaSetChatState(const RefType& ref, const std::string& key, const std::string& value);

// get_character_name: the request's character name (an internal error when it has none).
std::string luaGetCharacterName(const RefType& ref);
// get_player_id: the id the game gives for the player name, in decimal, or "-1" for none.
std::string luaGetPlayerId(const RefType& ref, const std::string& playerName);

// --- Game data and status for scripts ----------------------------------------------------------

// The raw host functions of the game data, each timed in "lua-log.txt" under its own name. The
// data files of cache/data/ are read at every call (a missing or unreadable file is an error
// naming it): the fax bot's monsters as an array of string maps; the pulverize groups as an array
// of {label = ..., items = {[id] = true, ...}}; the choice spoilers as choice number to array of
// spoilers; the semi-rares as an array. The item lookups (a name, or an id as number or numeric
// string) give the item's string map from the session's item table, or no result for an
// argument of another kind or an unknown item. The status is api.php's "status" object as a Lua
// value, the inventory a table of item id to count.
int luaGetFaxbotMonsterlist(const RefType& ref, LuaStateRef lua);
int luaGetPulverizeGroups(const RefType& ref, LuaStateRef lua);
int luaGetFallbackChoicespoilers(const RefType& ref, LuaStateRef lua);
int luaGetItemDataByName(const RefType& ref, LuaStateRef lua);
int luaGetItemDataById(const RefType& ref, LuaStateRef lua);
int luaGetStatusInfo(const RefType& ref, LuaStateRef lua);
int luaGetInventoryCounts(const RefType& ref, LuaStateRef lua);
int luaGetSemirareEncounters(const RefType& ref, LuaStateRef lua);
// get_recipes: the whole text of "cache/data/recipes", its reading timed in "lua-log.txt".
std::string luaGetRecipes(const RefType& ref);

// --- Values into Lua tables --------------------------------------------------------------------

// The printed parameter list (the `params` global) as Lua source returning an array of
// {key = ..., value = ...} tables; "" (after a line on standard output) when it does not read.
std::string parseTableString(const std::string& printedParams);

// One record of "cache/data/items": (key, value) texts, "id" and "name" among them.
using ItemRecord = std::vector<std::pair<std::string, std::string>>;

// The two item lookups of a session. The file's text is read and indexed when a lookup first
// needs it; a text or record that does not read fails that lookup, and every later one, with an
// internal error. Of two records with one key the later in the file is found.
struct ItemTable {
    explicit ItemTable(std::string fileText);
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    std::optional<ItemRecord> byId(std::int64_t id) const;
    std::optional<ItemRecord> byName(const std::string& name) const;

private:
    Lazy<std::vector<ItemRecord>> records_;
    Lazy<std::map<std::int64_t, std::size_t>> ids_;
    Lazy<std::map<std::string, std::size_t>> names_;
};

// The session's item table, reading "cache/data/items" the first time; a file that cannot be
// read raises its file error and leaves the session's cell empty, so the next call tries again.
std::shared_ptr<const ItemTable> loadItemData(const RefType& ref);

// Each pushes one new value on top of the stack: an array of strings; a table of string pairs
// (a repeated key keeps its last value); a JSON value (null as nil, numbers as Lua numbers,
// arrays as tables from 1 with holes at nulls, objects as tables of their members, the later of
// two same-named members winning).
void pushStringList(LuaStateRef lua, const std::vector<std::string>& texts);
void pushStringMap(LuaStateRef lua, const std::vector<std::pair<std::string, std::string>>& pairs);
void pushJSValue(LuaStateRef lua, const JsonValue& value);

// An array of `items` from 1, each element pushed by `pushItem(item)`.
template <class T, class PushItem>
void pushList(LuaStateRef lua, const std::vector<T>& items, const PushItem& pushItem) {
    lua.newtable();
    for (std::size_t i = 0; i < items.size(); ++i) {
        lua.pushinteger(static_cast<std::int64_t>(i + 1));
        pushItem(items[i]);
        lua.rawset(-3);
    }
}

}  // namespace quelvane
