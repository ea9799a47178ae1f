// A page fetched and processed: the fetch from the game server with its shared deadline, the
// process script, the page-load record and the statesets stored.
#include "HardcodedGameStuff.h"
#include "Limits.h"
#include "Logging.h"
#include "Lua.h"
#include "Platform.h"
#include "proxy.h"
#include "Threads.h"
#include "ZeV/Command.h"
#include "ZeV/Http.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Network.h"

namespace quelvane {

namespace {

// The page-load record is made beside the next requests: the answer never waits for it.
void startPageLoadLogging(const RefType& ref, StatusAction statusBefore, StatusAction statusAfter, TimePoint time,
                          std::optional<StateSets> stateBefore, Uri uri, std::optional<FormParams> params, Uri finalUri,
                          std::string pageText, std::optional<StateSets> stateAfter) {
    // The lambda is mutable so that the form and the page text, moved in here, can be moved on
    // into the record instead of being copied again.
    startTask([=, params = std::move(params), pageText = std::move(pageText), stateBefore = std::move(stateBefore),
               stateAfter = std::move(stateAfter)]() mutable {
        try {
            // Each action is bound to the status cell of the moment it was made, so running them
            // this late still gives the status before and after the page. An empty cell means a
            // request to api.php, which is why they run in the task.
            std::string before = statusBefore();
            std::string after = statusAfter();
            log_turn_data(ref, before, time, stateBefore, uri, std::move(params), finalUri, std::move(pageText), after,
                          stateAfter);
        } catch (const ConnectionException& e) {
            printLine("processpage logging error: " + std::string(e.what()));
        } catch (const std::exception&) {
            // the record is lost; the page road does not depend on it
        }
    });
}

}  // namespace

std::string printedParams(const Uri& uri, const std::optional<FormParams>& params) {
    return printValue(paramsForLog(uri, params));
}

// Keeps order and duplicates: "/a.php?x=1" ending at "/b.php?x=2" with a form x=3 gives x=1, x=2,
// x=3. A fetch that ends where it began lists its query twice when both URIs are passed.
FormParams allParamsOf(const std::vector<const Uri*>& uris, const std::optional<FormParams>& params) {
    FormParams all;
    for (const Uri* uri : uris)
        if (std::optional<FormParams> query = getRequestParams(*uri))
            all.insert(all.end(), query->begin(), query->end());
    if (params) all.insert(all.end(), params->begin(), params->end());
    return all;
}

// Changes its own copy, so the caller's record keeps its deadline. As the earlier one wins,
// nesting can shorten the time but not extend it: with 3 seconds left and a limit of 10, 3 remain.
RefType withSharedDeadline(RefType ref, const std::string& what) {
    ref.readDeadline = earlier(ref.readDeadline, deadlineAfter(timeLimits.serverAnswer.load(), what));
    return ref;
}

// Work started late would otherwise inherit a deadline already partly or wholly spent.
RefType withOwnLimits(RefType ref) {
    ref.readDeadline.reset();
    return ref;
}

FetchResult serverfetch(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
    const ConnectionType& connection = ref.connection;
    return fetchPipeAlias(uri, params,
                          FetchParams{connection.cookieHeader, connection.userAgent, connection.serverUri,
                                      connection.serverConnection, ref.readDeadline});
}

FetchResult fetchpage(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
    // A new cell is put in place rather than the old one emptied: status actions made before this
    // fetch hold the old cell and must go on giving the status from before the page.
    ref.sessionData.statusCacheCell->set(std::make_shared<StatusCell>(std::nullopt));
    std::string label = uriForLog(uri).toString() + (params ? printValue(*paramsForLog(uri, params)) : "");
    FetchResult result =
        log_retrieval(ref, label, *ref.sessionData.lastFetchTime, [&] { return ref.plainFetch(ref, uri, params); });
    if (result.pageText.size() > largeTransfer) trimHeapSoon();
    // Started once the page has come back, so the status asked for includes what the page changed.
    // If the fetch throws, no refresh starts and the new cell stays empty until someone asks.
    startTask([ref = withOwnLimits(ref)] {
        try {
            ref.prefetchStatus(ref);
        } catch (const ConnectionException& e) {
            printLine("status retrieval connection error: " + std::string(e.what()));
        } catch (const std::exception&) {
            // the next asker of the status tries again
        }
    });
    return result;
}

ProcessedPage processpage(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
    std::string shown = uriForLog(uri).toString() + " [" + printedParams(uri, params) + "]";
    log_debug_msg(ref, "process page: " + shown);
    // Only the fetch counts against a deadline this page shares; the rest keeps its own limits.
    const RefType own = withOwnLimits(ref);
    // Must be made before the fetch, since fetchpage swaps the status cell; nothing is asked of
    // the server yet.
    StatusAction statusBefore = own.statusAction(own);
    TimePoint time = Clock::now();
    std::optional<StateSets> stateBefore = ref.stateCell->get();
    FetchResult fetched = logtime_interval(ref, "fetchpage: " + uriForLog(uri).toString(), [&] {
        log_file_retrieval(ref, uri, params);
        return ref.pageFetch(ref, uri, params);
    });
    // Made after the fetch, so under fetchpage it is bound to the new cell, not the one
    // statusBefore holds.
    StatusAction statusAfter = own.statusAction(own);
    ScriptOutcome<std::string> processed = logtime_interval(ref, "processed: " + uriForLog(uri).toString(), [&] {
        return runProcessScript(own, uri, fetched.finalUri, fetched.pageText,
                                allParamsOf({&uri, &fetched.finalUri}, params));
    });
    // Read after the script, which works on the same cell, so that the record can hold the state
    // from both sides of it.
    std::optional<StateSets> stateAfter = ref.stateCell->get();
    const auto* failure = std::get_if<ScriptFailure>(&processed);
    const std::string error = failure ? failure->message + "\n" + failure->traceback : "";
    // The road goes on with the script's text or the error's, so the record takes the page's.
    std::string text = failure ? addErrorMessage("process-page.lua error: " + error, fetched.pageText)
                               : std::get<std::string>(std::move(processed));
    // The page text may be moved away only here, after addErrorMessage has had its chance to use
    // it. The final URI is copied because the result below still needs it.
    startPageLoadLogging(own, statusBefore, statusAfter, time, std::move(stateBefore), uri, params, fetched.finalUri,
                         std::move(fetched.pageText), std::move(stateAfter));

    // A failed script returns before storeStatesets, so whatever it had changed in the cell is not
    // stored by this function; the true flag tells the caller of the failure.
    if (failure) {
        printLine("Error processing page: " + error);
        return ProcessedPage{std::move(text), fetched.finalUri, true};
    }
    log_debug_msg(ref, "process-savestate: " + shown);
    storeStatesets(ref);
    log_debug_msg(ref, "processed: " + shown);
    return ProcessedPage{std::move(text), fetched.finalUri, false};
}

// Goes through the record's pageFetch, so its side effects depend on the record: chat's plain
// serverfetch leaves the status cell alone, while fetchpage would renew it.
ProcessedPage passpage(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
    FetchResult fetched = ref.pageFetch(ref, uri, params);
    return ProcessedPage{std::move(fetched.pageText), std::move(fetched.finalUri), false};
}

}  // namespace quelvane
