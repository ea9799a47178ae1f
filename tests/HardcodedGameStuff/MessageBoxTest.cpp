/*
 * Checks the HTML that addColoredPageMessage and addErrorMessage put into a page: where the box
 * goes, which form it takes, how its text is escaped and how much of it is shown. The framed form
 * goes into the page in front of an anchor, followed by a line break; where no anchor fits, the
 * bare pre element goes in front of the whole page. addErrorMessage gives the same box in red.
 * Inputs and expected pages are built from the same anchor constant, so they change together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HardcodedGameStuff.h"

namespace quelvane {
namespace {

const std::string anchor = "<div style='overflow: auto'><center><table";
const std::string box =
    "<center><table width=95%><tr><td><pre style=\"color: blue\">careful</pre></td></tr></table></center>";
const std::string shortBox = "<pre style=\"color: blue\">careful</pre>";

struct BoxCase {
    std::string name;
    std::string page;
    std::string expected;
};

TEST(MessageBox, GoesInFrontOfTheLastAnchorOrElseInFrontOfThePage) {
    const std::string head = "<html><head>\n<title>x</title></head><body>\n";
    const std::string table = "<tr><td>fight\non</td></tr></table></div>";
    // The framed box needs text before the anchor, and the closing tags somewhere after it. A page
    // that starts with the anchor, or lacks either part, gets the short box without a line break.
    const std::vector<BoxCase> cases = {
        {"ends with the closing tags", head + anchor + table + "</body></html>",
         head + box + "<br>" + anchor + table + "</body></html>"},
        {"text after the closing tags", head + anchor + table + "</body></html>\n<!-- x -->",
         head + box + "<br>" + anchor + table + "</body></html>\n<!-- x -->"},
        {"two anchors", head + anchor + "a" + anchor + table + "</body></html>",
         head + anchor + "a" + box + "<br>" + anchor + table + "</body></html>"},
        {"closing tags twice", head + anchor + "</body></html>" + table + "</body></html>",
         head + box + "<br>" + anchor + "</body></html>" + table + "</body></html>"},
        // The part between the anchor and the closing tags may not be empty.
        {"last anchor right before the closing tags", head + anchor + "a" + anchor + "</body></html>",
         head + box + "<br>" + anchor + "a" + anchor + "</body></html>"},
        {"empty page", "", shortBox},
        {"anchor first", anchor + table + "</body></html>", shortBox + anchor + table + "</body></html>"},
        {"no anchor", head + table + "</body></html>", shortBox + head + table + "</body></html>"},
        {"no closing tags", head + anchor + table, shortBox + head + anchor + table},
    };
    for (const auto& c : cases) EXPECT_EQ(addColoredPageMessage("blue", "careful", c.page), c.expected) << c.name;
}

TEST(MessageBox, TheMessageIsEscapedAndKeepsItsLines) {
    const std::string message =
        "process-page.lua error: [string \"x\"]:1: '=' expected near '<eof>'\n"
        "stack traceback: a && b > c";
    // Only "&", "<" and ">" are replaced; quotes stay, as the message is element text and not an
    // attribute. "<" ends up as "&lt;" and not "&amp;lt;", so nothing is escaped twice.
    const std::string escaped =
        "process-page.lua error: [string \"x\"]:1: '=' expected near '&lt;eof&gt;'\n"
        "stack traceback: a &amp;&amp; b &gt; c";
    const std::string page = "<html><body>x" + anchor + "y</body></html>";
    EXPECT_EQ(addErrorMessage(message, page),
              "<html><body>x<center><table width=95%><tr><td><pre style=\"color: red\">" + escaped +
                  "</pre></td></tr></table></center><br>" + anchor + "y</body></html>");
    EXPECT_EQ(addErrorMessage(message, "plain"), "<pre style=\"color: red\">" + escaped + "</pre>plain");
}

// The box cuts its message before escaping it; the page stays whole.
TEST(MessageBox, ALongMessageIsCutAt64KiB) {
    const std::string page = "<html><body>x" + anchor + std::string(100'000, 'p') + "</body></html>";
    const std::string opening = "<html><body>x<center><table width=95%><tr><td><pre style=\"color: red\">";
    const std::string closing =
        "</pre></td></tr></table></center><br>" + anchor + std::string(100'000, 'p') + "</body></html>";
    std::string escapedLongest;
    // 65536 characters of input become 262144 of output. A limit applied after the escaping would
    // show only a quarter of them.
    for (int i = 0; i < 64 * 1024; ++i) escapedLongest += "&lt;";
    struct Case {
        std::string message;
        std::string shown;
    };
    // The note at the end gives the length of the uncut message. A message of exactly 64 KiB is
    // shown whole and without the note. The page's own 100000 characters exceed the limit and must
    // still come through.
    for (const Case& c : std::vector<Case>{
             {std::string(10'000'000, 'e'), std::string(64 * 1024, 'e') + "... [10000000 bytes]"},
             {std::string(70'000, '<'), escapedLongest + "... [70000 bytes]"},
             {std::string(64 * 1024, '<'), escapedLongest},
         })
        EXPECT_EQ(addErrorMessage(c.message, page), opening + c.shown + closing) << c.message.size() << " bytes";
}

}  // namespace
}  // namespace quelvane
