// The page handler in-process on the stand-in game server, with special-path rows of the tests'
// own: the "pwd" check, rows that need a readable state, the first matching row, and the
// system's own login row.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proxy.h"
#include "QuelvaneServer.h"
#include "support/EnvVar.h"
#include "support/HashLogin.h"
#include "support/PageRoadSupport.h"
#include "support/Scoped.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

class PageHandlerTest : public ::testing::Test {
protected:
    // A request context of the stand-in's session "abc123".
    RequestContext context(const std::optional<std::string>& characterName) {
        return pipeline_.context(server_, "PHPSESSID=abc123", characterName);
    }

    // The answer and what the handler printed; the session's status refreshes have ended.
    std::pair<Response, std::string> handle(const SpecialPaths& rows, const std::string& uri,
                                            const std::optional<FormParams>& form, const RequestContext& ctx) {
        // The capture has to start before the handler runs and end after the background refreshes:
        // what they print then lands in this answer's text, and none of them runs on into the next
        // case.
        testing::internal::CaptureStdout();
        Response answer = handlereqWith(rows, mkuri(uri), form, ctx);
        settledCounts(server_);
        return {answer, testing::internal::GetCapturedStdout()};
    }

    StandinServer server_;
    InProcessPipeline pipeline_;
};

// A row whose action answers with its name and what it was given.
SpecialPath row(const std::string& name, const std::string& path, bool needsForm, bool needsReadableState,
                bool checksPwd) {
    // The name is captured by value because the action runs long after the call that built the row
    // has returned.
    return {path, needsForm, needsReadableState, checksPwd, [name](const PageRequest& request) {
                return makeHtmlResponse(name + " ran, readable " + (request.readable ? "yes" : "no") + ", allparams " +
                                            printValue(request.allparams),
                                        request.uri, {});
            }};
}

const std::string rightPwd = md5Hex("abc123");  // the stand-in's pwd hash of the session

TEST_F(PageHandlerTest, ChoosesTheFirstMatchingRowAfterItsChecks) {
    // Two rows share a path on purpose. The second checks nothing, so if a failed "pwd" check went
    // on to the next row, the answer would be "second ran" instead of the refusal.
    const SpecialPaths rows = {
        row("own", "/own-page", false, true, true),
        row("second", "/own-page", false, false, false),
        row("form", "/form-only", true, false, false),
    };
    struct Case {
        std::string what;
        std::string uri;
        std::optional<FormParams> form;
        std::string body;  // a prefix of the answer's body
    };
    // The order matters, because the cases share one state: the two that take the page road show
    // visits=1 and then visits=2. The parameters of the query stand before those of the form, and
    // the first "pwd" decides, so a wrong one in the query is refused although the form holds the
    // right one. A row that needs a form is passed over without one, and the page road answers.
    const std::vector<Case> cases = {
        {"no pwd", "/own-page", std::nullopt, "Invalid pwd field"},
        {"a wrong pwd", "/own-page?pwd=wrong", std::nullopt, "Invalid pwd field"},
        {"the right pwd in the query", "/own-page?pwd=" + rightPwd, std::nullopt,
         "own ran, readable yes, allparams [(\"pwd\",\"" + rightPwd + "\")]"},
        {"the right pwd in the body", "/own-page?a=1", FormParams{{"pwd", rightPwd}},
         "own ran, readable yes, allparams [(\"a\",\"1\"),(\"pwd\",\"" + rightPwd + "\")]"},
        {"a wrong pwd before the right one", "/own-page?pwd=wrong", FormParams{{"pwd", rightPwd}}, "Invalid pwd field"},
        {"a row that needs a form, with one", "/form-only", FormParams{{"a", "1"}},
         "form ran, readable yes, allparams [(\"a\",\"1\")]"},
        {"a row that needs a form, without one", "/form-only?a=1", std::nullopt,
         "[printer /form-only?a=1 state=yes visits=1][automate /form-only][intercept GET /form-only?a=1]"},
        {"letter case counts", "/Own-Page", std::nullopt,
         "[printer /Own-Page state=yes visits=2][automate /Own-Page][intercept GET /Own-Page]"},
    };
    const RequestContext ctx = context("Testchar");
    for (const Case& c : cases) {
        auto [answer, printed] = handle(rows, c.uri, c.form, ctx);
        EXPECT_EQ(codeText(answer.code), "200") << c.what;
        EXPECT_TRUE(answer.body.starts_with(c.body)) << c.what << ": " << answer.body.substr(0, 300);
        EXPECT_EQ(printed.find("loadstate exception"), std::string::npos) << c.what << ": " << printed;
        // A refusal is the whole answer, so here the body must be equal to the end and the headers
        // must be exactly these two.
        if (c.body == "Invalid pwd field") {
            EXPECT_EQ(answer.body, c.body) << c.what;
            EXPECT_EQ(answer.headers,
                      (Headers{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}))
                << c.what;
        }
    }
}

TEST_F(PageHandlerTest, RowThatNeedsStateTakesThePageRoadWithoutState) {
    const SpecialPaths rows = {row("own", "/own-page", false, true, true)};
    // Without a character name no state can be read. The "pwd" is wrong on purpose: a row that is
    // passed over for want of state must not get as far as refusing it.
    auto [answer, printed] = handle(rows, "/own-page?pwd=x", std::nullopt, context(std::nullopt));

    EXPECT_NE(printed.find("loadstate exception: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Error: Can't read state! Don't log in for the first time in a day while in a fight or "
                           "choice noncombat, and don't log in while in valhalla!\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(codeText(answer.code), "200");
    // The page of that path from the game server, processed and printed without state; the
    // intercept and automate scripts do not run.
    EXPECT_TRUE(answer.body.starts_with("[printer /own-page?pwd=x state=no visits=-][process /own-page?pwd=x "))
        << answer.body.substr(0, 300);
    EXPECT_NE(answer.body.find("&quot;path&quot;: &quot;/own-page&quot;"), std::string::npos);
    EXPECT_EQ(answer.body.find("own ran"), std::string::npos);
    EXPECT_EQ(answer.body.find("Invalid pwd field"), std::string::npos);
}

// An ascension count past the game's largest makes the status unreadable: the page goes on
// without state. The largest itself names the run after it.
TEST_F(PageHandlerTest, AnAscensionCountPastTheLargestLeavesThePageWithoutState) {
    struct Case {
        std::string numbers;  // how api.php sends them
        nlohmann::json ascensions;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"number", 2147483647, true},
        {"number", 2147483648, false},
        {"string", 2147483648, false},
        {"number", 9223372036854775807, false},
        {"string", 18446744073709551615u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numbers + " " + c.ascensions.dump());
        server_.setSession({{"id", "abc123"}, {"numbers", c.numbers}, {"ascensions", c.ascensions}});
        auto [answer, printed] = handle(systemSpecialPaths(), "/main.php", std::nullopt, context("Testchar"));
        const std::string unreadable =
            "loadstate exception: api.php status: \"ascensions\" is no whole number from 0 to 2147483647\n";
        EXPECT_EQ(printed.find(unreadable) != std::string::npos, !c.readable) << printed;
        EXPECT_TRUE(answer.body.starts_with(std::string("[printer /main.php state=") + (c.readable ? "yes" : "no")))
            << answer.body.substr(0, 300);
    }
}

TEST_F(PageHandlerTest, LoginPostWithFormTakesTheLoginRowAndGetTakesThePageRoad) {
    const RequestContext ctx = context("Testchar");
    // The form alone makes the difference between the two requests of this test: path, rows and
    // context are the same.
    auto [refused, printed] =
        handle(systemSpecialPaths(), "/login.php", FormParams{{"loginname", "Testchar"}, {"password", "x"}}, ctx);
    EXPECT_TRUE(refused.body.starts_with("Non-secure login rejected.")) << refused.body.substr(0, 300);

    auto [answer, printedToo] = handle(systemSpecialPaths(), "/login.php", std::nullopt, ctx);
    // visits=1 also shows that the rejected post before it never reached the page script, which
    // does the counting.
    EXPECT_TRUE(answer.body.starts_with("[printer /login.php state=yes visits=1][automate /login.php]"))
        << answer.body.substr(0, 300);
    EXPECT_NE(answer.body.find("<form name=Login"), std::string::npos);
}

// A step that shares a deadline hands it to none of what it starts: process-page.lua's host
// functions and the status refresh after a fetch keep their own limits.
TEST_F(PageHandlerTest, WhatAStepWithASharedDeadlineStartsKeepsItsOwnLimits) {
    std::ofstream(pipeline_.dir.file("scripts/process-page.lua"))
        << "if get_status_info().name ~= 'Testchar' then error('no status') end\nreturn text\n";
    server_.setConfig({{"delays", {{"/api.php", 500}}}});
    using Step = std::function<bool(const RefType&)>;
    for (const auto& [name, keptItsLimits] : std::vector<std::pair<std::string, Step>>{
             {"process-page.lua, the first to ask for the status",
              [](const RefType& ref) {
                  RefType withoutRefresh = ref;
                  withoutRefresh.pageFetch = serverfetch;
                  return !processpage(withoutRefresh, mkuri("/main.php"), std::nullopt).failed;
              }},
             {"the status refresh after a fetch",
              [](const RefType& ref) {
                  fetchpage(ref, mkuri("/main.php"), std::nullopt);
                  const std::shared_ptr<StatusCell> cell = ref.sessionData.statusCacheCell->get();
                  return eventually([&] { return cell->read().has_value(); }, std::chrono::seconds(3));
              }},
         }) {
        SCOPED_TRACE(name);
        RefType ref = makePageRef(context("Testchar"));  // with a status cell of its own
        ref.readDeadline = deadlineAfter(std::chrono::milliseconds(300), "the test's step");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(keptItsLimits(ref));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Error processing page"), std::string::npos) << printed;
    }
    settledCounts(server_);
}

// The browser still carries the cookie of Testchar's session, whose status cell holds Testchar's
// status, when Otherchar logs in: the login asks the game for its own character, and leaves the
// old session's cell as it was.
TEST_F(PageHandlerTest, ALoginInABrowserOfAnotherCharacterRegistersTheCharacterOfItsOwnStatus) {
    RequestContext ctx = context("Testchar");
    std::vector<std::pair<std::string, int64_t>> registered;
    ctx.connection.registerSession = [&](const std::string&, const Uri&, const std::string& name, int64_t ascension) {
        registered.emplace_back(name, ascension);
    };
    const std::string cached = getStatus(makePageRef(ctx));
    ASSERT_NE(cached.find("\"name\":\"Testchar\""), std::string::npos) << cached;

    auto [answer, printed] = handle(systemSpecialPaths(), "/login.php", decodeForm(hashLoginBody("Otherchar")), ctx);
    EXPECT_EQ(codeText(answer.code), "302");
    EXPECT_EQ(registered, (std::vector<std::pair<std::string, int64_t>>{{"Otherchar", 1}})) << printed;
    EXPECT_NE(printed.find("\nLogging in as Otherchar (ascension 1)\n"), std::string::npos) << printed;
    EXPECT_EQ(ctx.sessionData.statusCacheCell->get()->read(), cached);
}

}  // namespace
}  // namespace quelvane
