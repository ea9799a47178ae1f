// The game data and status host functions: the converted data files in cache/data/, the item
// table, api.php's status and inventory, and the version texts, as Lua values.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "HardcodedGameStuff.h"
#include "Json.h"
#include "Logging.h"
#include "Lua/ScriptHost.h"
#include "Platform.h"
#include "ZeV/Api.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

// A data file's parsed value and the text it was made of.
template <class T>
struct ParsedFile {
    std::string text;
    std::shared_ptr<const T> value;
};

// The file's text read as T; anything else is an internal error.
template <class T>
T readAs(const std::string& path, const std::string& text) {
    std::optional<T> value = maybeRead<T>(text);
    if (!value) throw std::runtime_error(path + " does not read as " + typeName<T>());
    return std::move(*value);
}

// A data file as `parse` makes it of its text now. Parsing a large file costs more than a script
// call may, so the parsed value is kept with the text it was made of, and used again while the
// file holds that text: reading and comparing the file costs far less than parsing it, and no
// stamp of a file (its inode, times and size can all come back) tells new content from old so
// surely.
template <class T>
std::shared_ptr<const T> parsedDataFile(const std::string& name,
                                        T (*parse)(const std::string& path, const std::string& text) = readAs<T>) {
    // Never destroyed: a script may still run while the process ends.
    static auto& mutex = *new std::mutex;
    static auto& parsed = *new std::map<std::string, ParsedFile<T>>;
    const std::string path = dataFilePath(name);
    std::string text = readWholeFile(path);
    {
        const std::lock_guard lock(mutex);
        if (const auto found = parsed.find(path); found != parsed.end() && found->second.text == text)
            return found->second.value;
    }
    auto value = std::make_shared<const T>(parse(path, text));
    const std::lock_guard lock(mutex);
    parsed.insert_or_assign(path, ParsedFile<T>{std::move(text), value});
    return value;
}

// The value of the record's first pair with the key, read as T.
template <class T>
T readField(const DataRecord& record, const std::string& key, const std::string& path) {
    const auto found = std::find_if(record.begin(), record.end(), [&](const auto& pair) { return pair.first == key; });
    if (found == record.end()) throw std::runtime_error("a record of " + path + " has no " + printValue(key));
    std::optional<T> value = maybeRead<T>(found->second);
    if (!value)
        throw std::runtime_error("the " + printValue(key) + " of a record of " + path + " is " +
                                 printValue(found->second) + ", no " + typeName<T>());
    return std::move(*value);
}

// A choice number and its spoilers.
using Choice = std::pair<std::int64_t, std::vector<std::string>>;

std::vector<Choice> choicesOf(const std::string& path, const std::string& text) {
    std::vector<Choice> choices;
    for (const DataRecord& record : readAs<std::vector<DataRecord>>(path, text)) {
        auto number = readField<std::int64_t>(record, "choice number", path);
        choices.emplace_back(number, readField<std::vector<std::string>>(record, "spoilers", path));
    }
    return choices;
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
        const auto monsters = parsedDataFile<std::vector<DataRecord>>("faxbot-monsterlist");
        pushList(lua, *monsters, [&](const DataRecord& monster) { pushStringMap(lua, monster); });
        return 1;
    });
}

int luaGetPulverizeGroups(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_pulverize_groups", [&] {
        const auto groups = parsedDataFile<std::vector<PulverizeGroup>>("pulverize-groups");
        pushList(lua, *groups, [&](const PulverizeGroup& entry) {
            const auto& [label, members] = entry;
            lua.newtable();
            const int group = lua.gettop();
            lua.pushstring("label");
            lua.pushstring(label);
            lua.rawset(group);
            lua.pushstring("items");
            lua.newtable();
            const int items = lua.gettop();
            for (const std::int64_t item : members) {
                lua.pushinteger(item);
                lua.pushboolean(true);
                lua.rawset(items);
            }
            lua.rawset(group);
        });
        return 1;
    });
}

int luaGetFallbackChoicespoilers(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_fallback_choicespoilers", [&] {
        const auto choices = parsedDataFile("choice-spoilers", choicesOf);
        lua.newtable();
        const int result = lua.gettop();
        for (const auto& [number, spoilers] : *choices) {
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
        pushStringList(lua, *parsedDataFile<std::vector<std::string>>("semirares"));
        return 1;
    });
}

std::string luaGetRecipes(const RefType& ref) {
    return lua_log_line(ref, "get_recipes", [] { return readWholeFile(dataFilePath("recipes")); });
}

}  // namespace quelvane
