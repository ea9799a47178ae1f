// The detailed log read back: records, the turn summary of logs written by the page-load
// record's own writer, its diagnostic lines, and the faults that end a summary.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Logging.h"
#include "Logging/TextLogs.h"
#include "LogParser.h"
#include "LogParser/LogFixtures.h"

namespace quelvane {
namespace {

// For the tests that compare only the returned lines. summarizeLog also writes to standard output,
// which a later test captures and checks by calling it directly.
std::vector<std::string> quietSummary(const std::string& log) {
    return withoutOutput([&] { return summarizeLog(log); });
}

// A record must be the whole line: one list, with nothing before or after it and a text on both
// sides of every pair. The escaped quote shows that values are unescaped, so the printed x\"y is
// read back as the three characters x"y.
TEST(ReadLogRecord, TakesExactlyOnePrintedListOfTextPairs) {
    EXPECT_EQ(readLogRecord(R"([("a","1"),("b","x\"y")])"), (LogRecord{{"a", "1"}, {"b", "x\"y"}}));
    EXPECT_EQ(readLogRecord("[]"), LogRecord{});
    // In turn: nothing at all, a blank after the list, a number where a text belongs, a second
    // list after the first, and a pair without its list. The faulty line is printed with a failed
    // check, since the loop shares one assertion.
    for (const std::string line : {"", "[(\"a\",\"1\")] ", "[(\"a\",1)]", "[(\"a\",\"1\")][]", "(\"a\",\"1\")"})
        EXPECT_THROW(readLogRecord(line), std::runtime_error) << line;
}

// Each load is a turn count and the page requested at that count. A turn is known to be spent once
// a later record shows a higher count, so loads at 10, 11 and 12 yield turns 11 and 12, each
// credited to the page loaded at the count before it. The last count in a log has no successor and
// gets no line.
TEST(SummarizeLog, OneLinePerRunOfTurnsSpentTheSameWay) {
    // Ends the line of each run whose zone could not be named. Such a line also shows the
    // requested URL and the form parameters as a printed optional list.
    const std::string unknownMark = " -- ???";
    struct Case {
        std::string what;
        std::vector<Load> loads;
        std::vector<std::string> lines;
    };
    // Runs are joined only while page, parameters and zone print the same. With /b.php loaded at
    // 2, 3 and 4, the first two have no parameters and become [3-4], while the third has an empty
    // form, prints as "Just []" instead of "Nothing", and stands alone as [5].
    const std::vector<Case> cases = {
        {"an empty log", {}, {}},
        {"one turn count throughout: the turn in progress only",
         {{7, "/adventure.php?snarfblat=15"}, {7, "/adventure.php?snarfblat=15"}},
         {}},
        {"a zone named by the status",
         {{10, "/adventure.php?snarfblat=15"}, {11, "/adventure.php?snarfblat=15"}, {12, "/main.php"}},
         {"[11-12] Zone Fifteen"}},
        {"a choice and a fight after the adventure do not hide it",
         {{10, "/adventure.php?snarfblat=15"}, {10, "/choice.php"}, {10, "/fight.php?action=attack"}, {11, "/x.php"}},
         {"[11] Zone Fifteen"}},
        {"snarfblat before adv, the number a value begins with, the query before the form",
         {{10, "/adventure.php?adv=9&snarfblat=15"},
          {11, "/adventure.php?snarfblat=15abc"},
          {12, "/adventure.php?snarfblat=15", FormParams{{"snarfblat", "9"}}},
          {13, "/adventure.php", FormParams{{"adv", " 15"}}},
          {14, "/main.php"}},
         {"[11-14] Zone Fifteen"}},
        {"another zone number, or none, is unknown",
         {{20, "/adventure.php?snarfblat=16", FormParams{{"a", "1"}}}, {21, "/adventure.php?snarfblat=x"}, {22, "/"}},
         {"[21] /adventure.php?snarfblat=16 ???    Just [(\"a\",\"1\")]" + unknownMark,
          "[22] /adventure.php?snarfblat=x ???    Nothing" + unknownMark}},
        {"the Hidden City without any status naming it",
         {{30, "/hiddencity.php?which=3"}, {31, "/main.php"}},
         {"[31] The Hidden City"}},
        {"an unknown page",
         {{41, "/somepage.php?x=2"}, {42, "/main.php"}},
         {"[42] /somepage.php?x=2 ???    Nothing -- ???"}},
        {"the same unknown page makes one range, another a line of its own",
         {{1, "/a.php"}, {2, "/b.php"}, {3, "/b.php"}, {4, "/b.php", FormParams{}}, {5, "/main.php"}},
         {"[2] /a.php ???    Nothing" + unknownMark, "[3-4] /b.php ???    Nothing" + unknownMark,
          "[5] /b.php ???    Just []" + unknownMark}},
        {"a page in the middle of a fight is no entry",
         {{10, "/adventure.php?snarfblat=15"},
          {10, "/main.php", std::nullopt, "Zone Fifteen", "adventure.php?snarfblat=15", "no|in a fight"},
          {11, "/main.php"}},
         {"[11] Zone Fifteen"}},
        {"a run of skipped pages only has no line",
         {{5, "/fight.php"}, {5, "/charpane.php"}, {6, "/adventure.php?snarfblat=15"}, {7, "/main.php"}},
         {"[7] Zone Fifteen"}},
        {"main.php never names a zone, even one reported there",
         {{1, "/main.php", std::nullopt, "Main Map", "main.php"}, {2, "/main.php"}},
         {"[2] /main.php ???    Nothing" + unknownMark}},
        // Outside "/adventure.php" the path alone counts, so the first zone of the path names it.
        {"other pages by their path, the first zone reported first",
         {{1, "/place.php?whichplace=town", std::nullopt, "Town", "place.php?whichplace=town"},
          {2, "/place.php?whichplace=woods", std::nullopt, "Woods", "/place.php?whichplace=woods"},
          {3, "/main.php"}},
         {"[2-3] Town"}},
    };
    // The case's description is the only thing that tells a failed comparison apart, so every case
    // needs a distinct one.
    for (const Case& c : cases) EXPECT_EQ(quietSummary(logOf(c.loads)), c.lines) << c.what;
}

// A record that reads well but lacks a needed field must be passed over without ending the
// summary, unlike the faults in the next test. The three partial lines stand between two complete
// ones, and the summary must come out as if they were absent.
TEST(SummarizeLog, RecordsWithoutEveryFieldAreSkipped) {
    // This load at count 10 is the one turn 11 must be credited to; the load at 11 that closes the
    // log only proves the turn was spent.
    const std::string first = logLine({10, "/adventure.php?snarfblat=15"});
    // The first has no status, the second has a status but lacks the later fields, and the third
    // has every field with one of them malformed. The last two carry the same count as the
    // adventure before them.
    const std::vector<std::string> partial = {
        R"([("time","2011-06-01 09:05:07 UTC")])",
        printValue(LogRecord{{"status", printValue(statusText({10, "/x.php"}))}, {"requested url", "/x.php"}}),
        // A "parameters" value that is no printed optional list.
        printValue(LogRecord{{"status", printValue(statusText({10, "/x.php"}))},
                             {"requested url", "/x.php"},
                             {"parameters", "[]"},
                             {"retrieved url", "/x.php"},
                             {"page text", "\"p\""}}),
    };
    std::string log = first + "\n";
    for (const std::string& line : partial) log += line + "\n";
    log += logLine({11, "/main.php"}) + "\n";
    EXPECT_EQ(quietSummary(log), std::vector<std::string>{"[11] Zone Fifteen"});
}

// Faults are thrown as std::runtime_error and name the line, counted from 1. An empty line between
// records is a fault, yet the newline that ends the last record does not start another line: the
// log of the previous test ends with one and is read without complaint.
TEST(SummarizeLog, FaultsEndTheSummary) {
    const std::string good = logLine({10, "/adventure.php?snarfblat=15"});
    // Builds a one-record log around any status text. The status is printed as a quoted text and
    // then printed again as part of the record, which is the double escaping a real line has.
    auto withStatus = [](const std::string& status, bool complete) {
        LogRecord record = {{"status", printValue(status)}, {"requested url", "/x.php"}};
        // Completeness decides how far the status is examined. The turn count is checked in both
        // forms, but the last adventure only in a complete record, so the "lastadv" cases pass
        // true.
        if (complete)
            record.insert(record.end(),
                          {{"parameters", "Nothing"}, {"retrieved url", "/x.php"}, {"page text", "\"p\""}});
        return printValue(record);
    };
    struct Case {
        std::string what;
        std::string log;
        std::string error;  // a part of the failure's text
    };
    // The cases follow the reading order: the line as a record, its status as JSON, the "status"
    // object, the turn count, then the last adventure and its link. Each expects only a fragment
    // of the message, so wording around it may change.
    const std::vector<Case> cases = {
        {"a line that is no record", good + "\nnot a record\n",
         "line 2: readLogRecord: the line is not one printed list"},
        {"an empty line in the middle", good + "\n\n" + good + "\n",
         "line 2: readLogRecord: the line is not one printed list"},
        {"a final line without its newline, not a record", good + "\n[(", "line 2"},
        {"a status that is not JSON", withStatus("{nope", false), "line 1: the status is not JSON"},
        {"a status without its object", withStatus("{\"status\":[]}", false), "no object \"status\""},
        {"a turn count that is no number", withStatus(R"({"status":{"turnsthisrun":true}})", false),
         "\"turnsthisrun\" is no whole number"},
        {"a turn count text that is no number", withStatus(R"({"status":{"turnsthisrun":"12a"}})", false),
         "\"turnsthisrun\" is no whole number"},
        {"a complete entry without its last adventure", withStatus(R"({"status":{"turnsthisrun":12}})", true),
         "\"lastadv\" has no texts"},
        {"a last adventure with a name that is no text",
         withStatus(R"({"status":{"turnsthisrun":12,"lastadv":{"name":1,"link":"a.php"}}})", true),
         "\"lastadv\" has no texts"},
        {"a zone link that is no URI", logOf({{1, "/a.php", std::nullopt, "Gap", "has blanks.php?a b"}, {2, "/b.php"}}),
         "zone link"},
    };
    for (const Case& c : cases) {
        // ADD_FAILURE does not throw, so a case that raises nothing is noted and the loop goes on.
        // An exception of another type is not caught here and fails the whole test.
        try {
            quietSummary(c.log);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // An incomplete record's last adventure is never looked at.
    EXPECT_EQ(quietSummary(withStatus(R"({"status":{"turnsthisrun":"12"}})", false)), std::vector<std::string>{});
}

// The diagnostics print one tuple per record with line number, turn count, URL and time, then the
// number of complete entries, then the known zones.
TEST(SummarizeLog, WritesALineForEveryLogLineAndTheKnownZones) {
    // The instant the fixture's records are expected to carry. It is printed through
    // printZonedTime below, so the expectation holds in whatever time zone the test runs.
    const TimePoint time = Clock::time_point(std::chrono::seconds(1300000000));
    // The third record has an unreadable time and no URL, but its count of 4 is still reported. It
    // gets a tuple with two Nothings and is left out of the total of 2. The negative count of the
    // second checks the parentheses in "Just (-3)".
    const std::string log = logOf({{120, "/adventure.php?snarfblat=15"}, {-3, "/b.php", std::nullopt, "B", "b.php"}}) +
                            R"([("time","not a time"),("status","\"{\\\"status\\\":{\\\"turnsthisrun\\\":4}}\"")])";
    testing::internal::CaptureStdout();
    summarizeLog(log);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(1,Just 120,Just /adventure.php?snarfblat=15,Just " +
                                                          printZonedTime(time) +
                                                          ")\n"
                                                          "(2,Just (-3),Just /b.php,Just " +
                                                          printZonedTime(time) +
                                                          ")\n"
                                                          "(3,Just 4,Nothing,Nothing)\n"
                                                          "parsed length OK: 2\n"
                                                          "lastadvstuff:\n"
                                                          "  (/hiddencity.php,\"The Hidden City\")\n"
                                                          "  (/adventure.php?snarfblat=15,\"Zone Fifteen\")\n"
                                                          "  (/b.php,\"B\")\n");

    // Even an empty log lists the Hidden City, which is known without any status naming it.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(summarizeLog("").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parsed length OK: 0\nlastadvstuff:\n  (/hiddencity.php,\"The Hidden City\")\n");
}

}  // namespace
}  // namespace quelvane
