// Links and page loads from scripts: make_href, submit_page and get_api_itemid_info, and the
// reader of the parameter tables they take.
#include <optional>
#include <utility>

#include "Json.h"
#include "Logging.h"
#include "Lua/ScriptHost.h"
#include "ZeV/Api.h"
#include "ZeV/Network.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

// The entry table on top: its string fields "key" and "value" as one parameter.
std::pair<std::string, std::string> readParamEntry(LuaStateRef lua) {
    const int entry = lua.gettop();
    std::optional<std::string> key;
    std::optional<std::string> value;
    lua.pushnil();
    while (lua.next(entry)) {
        const LUATYPE keyType = lua.typeAt(-2);
        const LUATYPE valueType = lua.typeAt(-1);
        // Checked by type, so a number key is never turned into text under lua_next.
        if (keyType != LUATYPE::TSTRING || valueType != LUATYPE::TSTRING) {
            throw UserError("Table keys/values are not strings: (" + std::string(toString(keyType)) + "," +
                            std::string(toString(valueType)) + ")");
        }
        const std::string name = lua.tostring(-2);
        if (name == "key") key = lua.tostring(-1);
        if (name == "value") value = lua.tostring(-1);
        lua.pop(1);
    }
    if (!key || !value) throw UserError("key or value missing from param table");
    lua.pop(1);
    return {std::move(*key), std::move(*value)};
}

// Argument `index` of the call: none or nil means no parameters, a table is read, anything
// else is refused with `notATable`.
std::optional<FormParams> optionalParams(LuaStateRef lua, int index, const std::string& notATable) {
    if (lua.gettop() < index || lua.isnil(index)) return std::nullopt;
    if (!lua.istable(index)) throw UserError(notATable);
    return readParamTable(lua, index);
}

// The URL a script names: a URI reference whose path begins with "/" and that has no query.
Uri scriptUrl(const std::string& function, const std::string& url) {
    const std::optional<Uri> uri = Uri::parseReference(url);
    if (!uri) throw UserError(function + " error: unknown url " + printValue(url));
    if (!uri->path.starts_with("/") || !uri->query.empty()) {
        throw UserError(function + " error: unknown url " + uri->toString());
    }
    return *uri;
}

// The path and the form encoding of the parameters (which escapes "[" and "]" too).
Uri linkUri(const std::string& function, const std::string& path, const FormParams& params) {
    const std::string link = path + "?" + formEncode(params);
    const std::optional<Uri> uri = Uri::parseReference(link);
    if (!uri) throw UserError(function + " error: uri " + printValue(link) + " not recognized.");
    return *uri;
}

// Only the path of a script's URL goes on, always to the session's own game server. A path that
// begins with "//" would read back as the address of another host, so it is refused.
std::string gameServerPath(const std::string& url) {
    const Uri uri = scriptUrl("submit_page", url);
    if (uri.path.starts_with("//")) throw UserError("submit_page error: unknown url " + uri.toString());
    return uri.path;
}

std::pair<std::string, Uri> requestPage(const RefType& ref, const std::string& method, const std::string& url,
                                        const std::optional<FormParams>& params) {
    const std::string path = gameServerPath(url);
    if (method == "GET") return getPage(params ? linkUri("submit_page", path, *params).toString() : path, ref);
    if (method == "POST") {
        if (!params) throw UserError("submit_page error: parameters " + printValue(params) + " not recognized.");
        return postPage(path, *params, ref);
    }
    throw UserError("submit_page error: unknown method " + printValue(method) + ", should be GET or POST");
}

}  // namespace

FormParams readParamTable(LuaStateRef lua, int index) {
    FormParams params;
    for (int position = 1;; ++position) {
        lua.rawgeti(index, position);
        const LUATYPE type = lua.typeAt(-1);
        if (type == LUATYPE::TNIL) {
            lua.pop(1);
            return params;
        }
        if (type != LUATYPE::TTABLE) throw UserError("Wrong types for params table");
        params.push_back(readParamEntry(lua));
    }
}

int luaMakeHref(LuaStateRef lua) {
    if (lua.gettop() < 1) throw UserError("Not enough parameters to make_href");
    const std::optional<std::string> url = lua.peek<std::string>(1);
    if (!url) throw UserError("Wrong parameters to make_href");
    const std::optional<FormParams> params = optionalParams(lua, 2, "make_href parameter 2 is not a table");
    const Uri uri = scriptUrl("make_href", *url);
    lua.pushstring(params ? linkUri("make_href", uri.path, *params).toString() : uri.toString());
    return 1;
}

int luaSubmitPage(const RefType& ref, LuaStateRef lua) {
    lua_log_line(ref, "> submit_page_func", [] {});
    if (lua.gettop() < 2) throw UserError("Not enough parameters to submit_page");
    const std::optional<std::string> method = lua.peek<std::string>(1);
    const std::optional<std::string> url = lua.peek<std::string>(2);
    if (!method || !url) throw UserError("Wrong parameters to submit_page");
    const std::optional<FormParams> params = optionalParams(lua, 3, "submit_page parameter 3 is not a table");
    const auto [text, finalUri] =
        lua_log_line(ref, "submit_page", [&] { return requestPage(ref, *method, *url, params); });
    lua.pushstring(text);
    lua.pushstring(finalUri.toString());
    lua_log_line(ref, "< submit_page_func " + uriForLog(finalUri).toString(), [] {});
    return 2;
}

int luaGetApiItemidInfo(const RefType& ref, LuaStateRef lua) {
    return lua_log_line(ref, "get_api_itemid_info", [&] {
        const std::optional<std::int64_t> id = lua.peek<std::int64_t>(1);
        if (!id) return 0;
        pushJSValue(lua, requestApiItem(*id, ref));
        return 1;
    });
}

}  // namespace quelvane
