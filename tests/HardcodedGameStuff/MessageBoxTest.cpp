/*
 * Checks where a coloured message is put into an HTML page and how its text is escaped. Whole
 * pages are compared, so a misplaced box or a changed byte elsewhere fails. A page with a usable
 * anchor gets the full box and a line break in front of it; other pages get the bare pre element
 * at their very start.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HardcodedGameStuff.h"

namespace quelvane {
namespace {

// Stops inside the table tag, so the table's attributes do not matter for a match.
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
    // An anchor counts if text stands before it and between it and the last closing tags. With two
    // usable anchors the later one wins; if the later one touches the closing tags, the earlier
    // one is taken.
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
    // The characters <, > and & are replaced, while quotes and the newline stay, as the pre
    // element shows line breaks itself.
    const std::string message =
        "process-page.lua error: [string \"x\"]:1: '=' expected near '<eof>'\n"
        "stack traceback: a && b > c";
    const std::string escaped =
        "process-page.lua error: [string \"x\"]:1: '=' expected near '&lt;eof&gt;'\n"
        "stack traceback: a &amp;&amp; b &gt; c";
    // The "y" gives the anchor the text it needs before the closing tags.
    const std::string page = "<html><body>x" + anchor + "y</body></html>";
    EXPECT_EQ(addErrorMessage(message, page),
              "<html><body>x<center><table width=95%><tr><td><pre style=\"color: red\">" + escaped +
                  "</pre></td></tr></table></center><br>" + anchor + "y</body></html>");
    EXPECT_EQ(addErrorMessage(message, "plain"), "<pre style=\"color: red\">" + escaped + "</pre>plain");
}

}  // namespace
}  // namespace quelvane
