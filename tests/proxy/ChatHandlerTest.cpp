// The chat handler in-process on the stand-in game server: the status chat.lua sees.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "proxy.h"
#include "support/PageRoadSupport.h"
#include "support/StandinServer.h"

namespace quelvane {
namespace {

// Chat keeps no status: each status chat.lua asks for is a new api.php request, even while the
// session's status cell holds one.
TEST(ChatHandler, EveryStatusChatLuaAsksForIsANewApiRequest) {
    StandinServer server;
    InProcessPipeline pipeline;
    std::ofstream(pipeline.dir.file("scripts/chat.lua"))
        << "return get_status_info().name .. ' ' .. get_status_info().turnsplayed\n";
    const RequestContext ctx = pipeline.context(server, "PHPSESSID=abc123", "Testchar");
    ctx.sessionData.statusCacheCell->set(std::make_shared<StatusCell>(R"({"status":{"name":"Cached"}})"));
    server.setSession({{"id", "abc123"}, {"turnsplayed", 4321}});

    const Response answer = handlechat(mkuri("/newchatmessages.php?lasttime=1"), std::nullopt, ctx);
    EXPECT_EQ(answer.body, "Testchar 4321");
    const RequestCounts counts = requestCounts(server);
    EXPECT_EQ(counts.api, 2u);
    EXPECT_EQ(counts.pages, 1u) << "the chat poll";
}

}  // namespace
}  // namespace quelvane
