// The chat worker's handler: chat requests relayed over the session's chat connection, with
// chat.lua on the new messages.
#include "Lua.h"
#include "proxy.h"
#include "ZeV/Api.h"

namespace quelvane {

namespace {

// The page road's request record with chat's fetches, and no status cache: every status asked
// for is a new api.php request.
RefType makeChatRef(const RequestContext& context) {
    RefType ref = makePageRef(context);
    ref.processedFetch = passpage;
    ref.pageFetch = serverfetch;
    ref.plainFetch = serverfetch;
    ref.getStatus = requestApiStatusInventory;
    ref.statusAction = [](const RefType& self) -> StatusAction {
        return [self] { return requestApiStatusInventory(self); };
    };
    ref.prefetchStatus = [](const RefType& self) { (void)requestApiStatusInventory(self); };
    return ref;
}

}  // namespace

Response handlechat(const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context) {
    const RefType ref = makeChatRef(context);
    ProcessedPage page = ref.processedFetch(ref, uri, params);
    if (uri.path == "/newchatmessages.php") {
        ScriptOutcome<std::string> chatted =
            runChatScript(ref, uri, page.finalUri, page.pageText, allParamsOf({&uri, &page.finalUri}, params));
        if (auto* failure = std::get_if<ScriptFailure>(&chatted))
            printLine("chat error: " + failure->message + failure->traceback + "\n");
        else
            page.pageText = std::get<std::string>(std::move(chatted));
    }
    return makeHtmlResponseWithHeaders(page.pageText, uri, {});
}

}  // namespace quelvane
