// Host values as Lua tables on the stack, and the request parameters as Lua source.
#include <cstdio>
#include <stdexcept>
#include <variant>

#include "Json.h"
#include "Lua/ScriptHost.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

// A Lua string literal of the bytes. Printable characters and the letter escapes come out as in
// the printed-value notation; every other byte is a three-digit decimal escape, which Lua reads
// back exactly whatever follows it (the notation's named control escapes and its empty escape
// "\&" Lua does not know).
void appendLuaString(std::string& out, std::string_view text) {
    static constexpr char letterEscapes[] = "abtnvfr";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= '\a' && byte <= '\r') {
            out += '\\';
            out += letterEscapes[byte - '\a'];
        } else if (byte < ' ' || byte > '~') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Each level holds its table, a key and a value while the level below is built.
void makeRoomForLevel(LuaStateRef lua) {
    if (!lua.checkstack(3)) throw std::runtime_error("pushJSValue: the JSON value is nested too deeply for Lua");
}

}  // namespace

std::string parseTableString(const std::string& printedParams) {
    const std::optional<FormParams> params = maybeRead<FormParams>(printedParams);
    if (!params) {
        printLine("parse_table_string error: " + printValue(printedParams));
        return "";
    }
    std::string items;
    for (std::size_t i = 0; i < params->size(); ++i) {
        if (i > 0) items += ", ";
        items += "[" + std::to_string(i + 1) + "] = { key = ";
        appendLuaString(items, (*params)[i].first);
        items += ", value = ";
        appendLuaString(items, (*params)[i].second);
        items += " }";
    }
    return "return { " + items + " }";
}

void pushStringList(LuaStateRef lua, const std::vector<std::string>& texts) {
    makeRoomForLevel(lua);
    pushList(lua, texts, [&](const std::string& text) { lua.pushstring(text); });
}

void pushStringMap(LuaStateRef lua, const std::vector<std::pair<std::string, std::string>>& pairs) {
    makeRoomForLevel(lua);
    lua.newtable();
    for (const auto& [key, value] : pairs) {
        lua.pushstring(key);
        lua.pushstring(value);
        lua.rawset(-3);
    }
}

void pushJSValue(LuaStateRef lua, const JsonValue& value) {
    makeRoomForLevel(lua);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
                lua.pushnil();
            } else if constexpr (std::is_same_v<V, bool>) {
                lua.pushboolean(v);
            } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>) {
                lua.pushnumber(static_cast<double>(v));
            } else if constexpr (std::is_same_v<V, std::string>) {
                lua.pushstring(v);
            } else if constexpr (std::is_same_v<V, JsonArray>) {
                lua.newtable();
                for (std::size_t i = 0; i < v.size(); ++i) {
                    lua.pushinteger(static_cast<std::int64_t>(i + 1));
                    pushJSValue(lua, v[i]);
                    lua.rawset(-3);
                }
            } else {
                static_assert(std::is_same_v<V, JsonObject>);
                lua.newtable();
                for (const JsonMember& member : v) {
                    lua.pushstring(member.name);
                    pushJSValue(lua, member.value);
                    lua.rawset(-3);
                }
            }
        },
        value.variant());
}

}  // namespace quelvane
