#include "ZeV/Network.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZeV/ScriptedRef.h"

namespace quelvane {
namespace {

using RawGet = std::function<std::string(const std::string&, const RefType&)>;

enum class Outcome { Text, NotLoggedIn, Mismatch };

struct RawCase {
    std::string path;
    std::string finalUri;
    Outcome outcome;
};

const std::vector<RawCase> rawGetCases = {
    {"/charpane.php", "http://game.test/charpane.php", Outcome::Text},
    {"/charpane.php", "http://game.test/login.php", Outcome::NotLoggedIn},
    {"/charpane.php", "http://game.test/maint.php?reason=1", Outcome::NotLoggedIn},
    {"/charsheet.php", "http://game.test/afterlife.php", Outcome::Mismatch},
    {"/charsheet.php", "http://game.test/Charsheet.php", Outcome::Mismatch},  // paths compare exactly
    {"/charsheet.php", "http://game.test/login.php/x", Outcome::Mismatch},
    // only the paths are compared
    {"/api.php?what=status,inventory&for=x", "http://game.test/api.php?what=other#top", Outcome::Text},
};

void checkRawGet(const RawGet& rawGet, const std::string& field) {
    for (const RawCase& c : rawGetCases) {
        SCOPED_TRACE(field + " " + c.path + " ending on " + c.finalUri);
        auto game = std::make_shared<ScriptedGame>();
        game->answers[c.path] = {"page of " + c.path, c.finalUri};
        RefType ref = scriptedRef(game);
        testing::internal::CaptureStdout();
        switch (c.outcome) {
            case Outcome::Text:
                EXPECT_EQ(rawGet(c.path, ref), "page of " + c.path);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                break;
            case Outcome::NotLoggedIn:
                EXPECT_THROW(rawGet(c.path, ref), NotLoggedInException);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                break;
            case Outcome::Mismatch:
                try {
                    rawGet(c.path, ref);
                    ADD_FAILURE() << "no exception";
                } catch (const UrlMismatchException& e) {
                    EXPECT_EQ(std::string(e.what()), "Error loading URL: " + c.path + ", received: " + c.finalUri);
                    EXPECT_EQ(e.requestedPath(), c.path);
                }
                EXPECT_EQ(testing::internal::GetCapturedStdout(),
                          "got uri: " + c.finalUri + " when raw-getting " + c.path + "\n");
                break;
        }
        EXPECT_EQ(game->calls, std::vector<std::string>{field + " GET " + c.path});
    }
}

TEST(RawFetches, GetThroughThePageRoadChecksTheFinalPath) { checkRawGet(rawGetPage, "pageFetch"); }

TEST(RawFetches, GetThroughThePlainFetchChecksTheFinalPath) { checkRawGet(rawGetPageAlt, "plainFetch"); }

TEST(RawFetches, PostCallsEveryOtherFinalPathAMismatch) {
    const FormParams params = {{"action", "set"}, {"bar", "{}"}};
    for (const std::string finalPath : {"/login.php", "/maint.php", "/main.php"}) {
        auto game = std::make_shared<ScriptedGame>();
        game->answers["/actionbar.php"] = {"ok", "http://game.test" + finalPath};
        testing::internal::CaptureStdout();
        EXPECT_THROW(rawPostPage("/actionbar.php", params, scriptedRef(game)), UrlMismatchException) << finalPath;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "got uri: http://game.test" + finalPath + " when posting /actionbar.php\n");
        EXPECT_EQ(game->calls, std::vector<std::string>{"processedFetch POST /actionbar.php action=set bar={}"});
    }
}

TEST(RawFetches, PostGivesTheProcessedTextOnTheRequestedPath) {
    auto game = std::make_shared<ScriptedGame>();
    game->answers["/actionbar.php"] = {"{\"ok\":true}", "http://game.test/actionbar.php"};
    EXPECT_EQ(rawPostPage("/actionbar.php", {}, scriptedRef(game)), "{\"ok\":true}");
    EXPECT_EQ(game->calls, std::vector<std::string>{"processedFetch POST /actionbar.php"});

    game->answers["/actionbar.php"].failedProcessing = true;
    EXPECT_EQ(rawPostPage("/actionbar.php", {}, scriptedRef(game)), "<pre>{\"ok\":true}</pre>");
}

TEST(ProcessedPages, AFailedProcessingIsShownAsText) {
    for (bool failed : {false, true}) {
        auto game = std::make_shared<ScriptedGame>();
        game->answers["/main.php"] = {"<b>box</b>", "http://game.test/game.php", failed};
        RefType ref = scriptedRef(game);
        const std::string text = failed ? "<pre><b>box</b></pre>" : "<b>box</b>";
        EXPECT_EQ(getPage("/main.php", ref), std::make_pair(text, *Uri::parseAbsolute("http://game.test/game.php")));
        EXPECT_EQ(postPage("/main.php", {{"a", "1"}}, ref),
                  std::make_pair(text, *Uri::parseAbsolute("http://game.test/game.php")));
        EXPECT_EQ(game->calls, (std::vector<std::string>{"processedFetch GET /main.php", "processedFetch POST /main.php a=1"}));
    }
}

}  // namespace
}  // namespace quelvane
