// The game data and status host functions: the converted data files in cache/data/, the item
// table, api.php's status and inventory, and the version texts, as Lua values.
#include <stdexcept>

#include "HardcodedGameStuff.h"
#include "Json.h"
#include "Logging.h"
#include "Lua.h"
#include "Platform.h"
#include "ZeV/Api.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

const std::string dataDirectory = "cache/data/";

// A data file read now and parsed as T; a file that does not read is an internal error.
template <class T>
T readDataFile(const std::string& name) {
    const std::string path = dataDirectory + name;
    std::optional<T> value = maybeRead<T>(readWholeFile(path));
    if (!value) throw std::runtime_error(path + " does not read as " + typeName<T>());
    return std::move(*value);
}

// The value of the record's first pair with the key.
const std::string& fieldOf(const DataRecord& record, const std::string& key, const std::string& file) {
    for (const auto& [name, value] : record) {
        if (name == key) return value;
    }
    throw std::runtime_error("a record of " + dataDirectory + file + " has no " + printValue(key));
}

template <class T>
T readField(const DataRecord& record, const std::string& key, const std::string& file) {
    const std::string& text = fieldOf(record, key, file);
    std::optional<T> value = maybeRead<T>(text);
    if (!value)
        throw std::runtime_error("the " + printValue(key) + " of a record of " + dataDirectory + file + " is " +
                                 printValue(text) + ", no " + typeName<T>());
    return std::move(*value);
}

// Pushes the item record, or nothing; gives the number of results.
int pushItem(LuaStateRef lua, const std::optional<ItemRecord>& item) {
    if (!item) return 0;
    pushStringMap(lua, *item);
    return 1;
}

}  // namespace

int luaGetFaxbotMonsterlist(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_faxbot_monsterlist", [&] {
        const auto monsters = readDataFile<std::vector<DataRecord>>("faxbot-monsterlist");
        lua.newtable();
        const int list = lua.gettop();
        for (std::size_t i = 0; i < monsters.size(); ++i) {
            lua.pushinteger(static_cast<std::int64_t>(i + 1));
            pushStringMap(lua, monsters[i]);
            lua.rawset(list);
        }
        return 1;
    });
}

int luaGetPulverizeGroups(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_pulverize_groups", [&] {
        const auto groups = readDataFile<std::vector<PulverizeGroup>>("pulverize-groups");
        lua.newtable();
        const int result = lua.gettop();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            lua.pushinteger(static_cast<std::int64_t>(i + 1));
            lua.newtable();
            const int group = lua.gettop();
            lua.pushstring("label");
            lua.pushstring(groups[i].first);
            lua.rawset(group);
            lua.pushstring("items");
            lua.newtable();
            const int items = lua.gettop();
            for (const std::int64_t item : groups[i].second) {
                lua.pushinteger(item);
                lua.pushboolean(true);
                lua.rawset(items);
            }
            lua.rawset(group);
            lua.rawset(result);
        }
        return 1;
    });
}

int luaGetFallbackChoicespoilers(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_fallback_choicespoilers", [&] {
        const std::string file = "choice-spoilers";
        const auto choices = readDataFile<std::vector<DataRecord>>(file);
        lua.newtable();
        const int result = lua.gettop();
        for (const DataRecord& choice : choices) {
            const auto number = readField<std::int64_t>(choice, "choice number", file);
            const auto spoilers = readField<std::vector<std::string>>(choice, "spoilers", file);
            lua.pushinteger(number);
            pushStringList(lua, spoilers);
            lua.rawset(result);
        }
        return 1;
    });
}

int luaGetItemDataByName(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_item_data_by_name", [&] {
        const std::optional<std::string> name = lua.peek<std::string>(1);
        if (!name) return 0;
        return pushItem(lua, loadItemData(ref)->byName(*name));
    });
}

int luaGetItemDataById(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_item_data_by_id", [&] {
        const std::optional<std::int64_t> id = lua.peek<std::int64_t>(1);
        if (!id) return 0;
        return pushItem(lua, loadItemData(ref)->byId(*id));
    });
}

int luaGetStatusInfo(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_status_info", [&] {
        pushJSValue(lua, JsonValue(getApiStatusObject(ref)));
        return 1;
    });
}

int luaGetInventoryCounts(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_inventory_counts", [&] {
        const std::vector<std::pair<std::int64_t, std::int64_t>> counts = getApiInventory(ref);
        lua.newtable();
        for (const auto& [item, count] : counts) {
            lua.pushinteger(item);
            lua.pushinteger(count);
            lua.rawset(-3);
        }
        return 1;
    });
}

int luaGetSemirareEncounters(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_semirare_encounters", [&] {
        pushStringList(lua, readDataFile<std::vector<std::string>>("semirares"));
        return 1;
    });
}

std::string luaGetRecipes(const RefType& ref) {
    return lua_log_line(ref, "get_recipes", [] { return readWholeFile(dataDirectory + "recipes"); });
}

}  // namespace quelvane
