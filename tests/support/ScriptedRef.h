// A request context whose fetch functions answer from the test's own table of pages and record
// every call, for the readers that reach the game only through a RefType.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZeV/UtilTypes.h"

namespace quelvane {

struct ScriptedAnswer {
    std::string text;
    std::string finalUri;  // absolute
    bool failedProcessing = false;
};

struct ScriptedGame {
    // By the requested URI's text.
    std::map<std::string, ScriptedAnswer> answers;
    // One line per call: the field's name, GET or POST, the URI, and each parameter as name=value.
    std::vector<std::string> calls;
    std::optional<std::string> status;  // what getStatus gives
};

inline RefType scriptedRef(const std::shared_ptr<ScriptedGame>& game) {
    auto answer = [game](const std::string& field, const Uri& uri, const std::optional<FormParams>& params) {
        std::string call = field + (params ? " POST " : " GET ") + uri.toString();
        if (params)
            for (const auto& [name, value] : *params) call += " " + name + "=" + value;
        game->calls.push_back(call);
        return game->answers.at(uri.toString());
    };
    auto fetch = [answer](const std::string& field) -> PageFetch {
        return [answer, field](const RefType&, const Uri& uri, const std::optional<FormParams>& params) {
            ScriptedAnswer a = answer(field, uri, params);
            return FetchResult{a.text, *Uri::parseAbsolute(a.finalUri), {}};
        };
    };
    RefType ref;
    ref.processedFetch = [answer](const RefType&, const Uri& uri, const std::optional<FormParams>& params) {
        ScriptedAnswer a = answer("processedFetch", uri, params);
        return ProcessedPage{a.text, *Uri::parseAbsolute(a.finalUri), a.failedProcessing};
    };
    ref.pageFetch = fetch("pageFetch");
    ref.plainFetch = fetch("plainFetch");
    ref.getStatus = [game](const RefType&) {
        game->calls.push_back("getStatus");
        return game->status.value();
    };
    ref.stateCell = std::make_shared<StateCell>();
    return ref;
}

}  // namespace quelvane
