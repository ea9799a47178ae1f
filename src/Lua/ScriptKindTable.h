// What the script runner takes from the table of script kinds.
#pragma once

#include <string>

#include "Lua.h"

namespace quelvane {

// The kind of a kind name; any other name is an internal error.
ScriptKind scriptKindNamed(const std::string& name);
// The rows of the registration table that the kind gets.
void registerHostFunctions(LuaStateRef lua, const RefType& ref, ScriptKind kind);
// `quelvane_debug_print`, registered after the globals.
void registerDebugPrint(LuaStateRef lua, const RefType& ref);

}  // namespace quelvane
