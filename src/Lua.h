// The script host: runs the player's five Lua scripts, one chunk per run in a fresh interpreter
// state, with the globals and host functions of the script's kind, and gives their results as
// values. A script's failure never escapes as an exception: it comes back as a `ScriptFailure`.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "ZeV/UtilTypes.h"

namespace quelvane {

// A failed run: the message and Lua's traceback at the error (empty for load failures and for
// wrong results).
struct ScriptFailure {
    std::string message;
    std::string traceback;

    bool operator==(const ScriptFailure&) const = default;
};

template <class T>
using ScriptOutcome = std::variant<ScriptFailure, T>;

// The memory limit of one script run's interpreter, in bytes: QUELVANE_LUA_MEMORY_MB megabytes,
// 1024 when unset. A value that is not a whole number above 0, or whose bytes no size holds, is
// an internal error naming the setting; the program reads it at start-up, so that such a value
// ends the start instead of failing every page.
std::size_t scriptMemoryLimit();

// --- The five kinds of script ------------------------------------------------------------------

// "scripts/process-page.lua", "scripts/printer.lua", "scripts/chat.lua" and
// "scripts/automate.lua": each must return one string (a number is taken as its text).
ScriptOutcome<std::string> runProcessScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                            const std::string& pageText, const FormParams& params);
ScriptOutcome<std::string> runPrinterScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                            const std::string& pageText, const FormParams& params);
ScriptOutcome<std::string> runChatScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                         const std::string& pageText, const FormParams& params);
ScriptOutcome<std::string> runAutomateScript(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                             const std::string& pageText, const FormParams& params);
// "scripts/intercept.lua" must return a page text and a URL; a URL that is no URI reference is
// an internal error.
ScriptOutcome<std::pair<std::string, Uri>> runInterceptScript(const RefType& ref, const Uri& requestUri,
                                                              const FormParams& params, const std::string& requestType);

}  // namespace quelvane
