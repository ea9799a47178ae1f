// The log pages on a detailed-log directory of fixtures: the list, one log plain or compressed,
// what comes from outside shown as text, and the names and data refused.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "LogParser.h"
#include "LogParser/LogFixtures.h"
#include "support/EnvVar.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

// Each test works in a fresh data directory that QUELVANE_DIRECTORY points to. dir_ has to stay
// above dataDir_, whose initialiser takes its path.
class LogPagesTest : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& bytes) const {
        // The directory appears with the first file written, so a test can also ask for a page
        // before there is one. The stream below is a temporary and closes at the end of its
        // statement, so the bytes are in the file when the page is asked for.
        std::filesystem::create_directories(dir_.file("logs/detailed"));
        std::ofstream(dir_.file("logs/detailed/" + name), std::ios::binary) << bytes;
    }

    // The page without the summary's lines on standard output.
    static std::string page(const std::optional<std::string>& name) {
        // Without a name this is the list of logs; with one, it is that log's summary.
        return withoutOutput([&] { return customLogsPage(name); });
    }

    TempDir dir_;
    ScopedEnv dataDir_{"QUELVANE_DIRECTORY", dir_.path()};
};

// A load records the status from before it, so the turn spent by the first load shows only in the
// second one's count. The two loads together therefore give one line, "[11] Zone Fifteen".
const std::string twoTurns = logOf({{10, "/adventure.php?snarfblat=15"}, {11, "/main.php"}});

TEST_F(LogPagesTest, TheListHasARowPerCharacterAndALinkPerLog) {
    // Nothing has been written yet, so logs/detailed does not exist; that gives an empty table and
    // no error.
    EXPECT_EQ(page(std::nullopt), "<html><table>\n</table></html>");

    // The files are empty because the list goes by their names. Five of the names are left out: a
    // wrong character for the dot, a number that is not one, another ending, no number at all, and
    // a number of twenty nines, which does not fit into 64 bits.
    for (const char* name : {"Bob-3-detailed.txt.bz2", "Bob-4-detailed.txt", "Al-1-detailed.txt", "A-1-2-detailed.txt",
                             "Bob-3-detailedXtxt", "Bob-x-detailed.txt", "Bob-4-detailed.txt.gz", "notes.txt",
                             "Cy-99999999999999999999-detailed.txt"})
        write(name, "");
    // A directory that is named like a log is listed like one; it fails only when its page is
    // opened.
    std::filesystem::create_directories(dir_.file("logs/detailed/Dee-1-detailed.txt"));
    // The number is what follows the last "-", so "A-1-2" is log 2 of "A-1". Rows are sorted by
    // character, the higher number comes first within a row, and a compressed log's link is set
    // small.
    EXPECT_EQ(page(std::nullopt),
              "<html><table>\n"
              "<tr><td>A-1</td><td><a href=\"custom-logs?which=A-1-2\">2</a></td></tr>\n"
              "<tr><td>Al</td><td><a href=\"custom-logs?which=Al-1\">1</a></td></tr>\n"
              "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-4\">4</a>, "
              "<small><a href=\"custom-logs?which=Bob-3\">3</a></small></td></tr>\n"
              "<tr><td>Dee</td><td><a href=\"custom-logs?which=Dee-1\">1</a></td></tr>\n"
              "</table></html>");
}

TEST_F(LogPagesTest, NamesShowAsTextAndLinksCarryThemEncoded) {
    write("<i>Tom & Jerry-7-detailed.txt", "");
    // One name is written in two ways: with HTML escapes in the cell, and in the link
    // percent-encoded with "+" for a blank.
    EXPECT_EQ(page(std::nullopt),
              "<html><table>\n"
              "<tr><td>&lt;i&gt;Tom &amp; Jerry</td><td>"
              "<a href=\"custom-logs?which=%3Ci%3ETom+%26+Jerry-7\">7</a></td></tr>\n"
              "</table></html>");
}

TEST_F(LogPagesTest, APlainAndACompressedLogOfOneAscensionGetALinkEach) {
    write("Al-1-detailed.txt.bz2", "");
    write("Al-1-detailed.txt", "");
    // Both links lead to the same "Al-1", since the link does not carry the file's ending. Only
    // the small type tells the compressed one apart.
    const std::string plain = "<a href=\"custom-logs?which=Al-1\">1</a>";
    const std::string small = "<small>" + plain + "</small>";
    const std::string list = page(std::nullopt);
    // Of two logs equal in name and number the directory's order comes first.
    EXPECT_TRUE(list == "<html><table>\n<tr><td>Al</td><td>" + plain + ", " + small + "</td></tr>\n</table></html>" ||
                list == "<html><table>\n<tr><td>Al</td><td>" + small + ", " + plain + "</td></tr>\n</table></html>")
        << list;
}

TEST_F(LogPagesTest, OneLogShowsItsSummaryFromTheCompressedFileWhenThereIsOne) {
    write("Bob-4-detailed.txt", twoTurns);
    EXPECT_EQ(page("Bob-4"), "<html><pre>[11] Zone Fifteen</pre></html>");

    // The compressed file wins; the summary's text is escaped.
    write("Bob-4-detailed.txt.bz2", bzip2(logOf({{20, "/a.php", FormParams{{"q", "<script>x</script>"}}, "<i>Lair</i>"},
                                                 {21, "/adventure.php?snarfblat=15", std::nullopt, "<i>Lair</i>"},
                                                 {22, "/main.php", std::nullopt, "<i>Lair</i>"}})));
    // The plain file of the same name is still there and would give "[11] Zone Fifteen". The
    // request to /a.php spent turn 21 but is of no known kind, so its line shows the parameters it
    // was sent with, and the script in them must arrive escaped.
    EXPECT_EQ(page("Bob-4"),
              "<html><pre>[21] /a.php ???    Just [(\"q\",\"&lt;script&gt;x&lt;/script&gt;\")] -- ???\n"
              "[22] &lt;i&gt;Lair&lt;/i&gt;</pre></html>");

    // A name holding blanks and other characters, as its link sends it once decoded.
    write("Tom & Jerry-2-detailed.txt", "");
    // An empty log is a log without loads: an empty summary, not an error.
    EXPECT_EQ(page("Tom & Jerry-2"), "<html><pre></pre></html>");
}

TEST_F(LogPagesTest, StreamsOneAfterAnotherDecompressAsOne) {
    const std::string first = logLine({10, "/adventure.php?snarfblat=15"}) + "\n";
    // The two loads are split between the streams. A reader that stopped at the end of the first
    // stream would see one load, and so no turn being spent.
    write("Bob-5-detailed.txt.bz2", bzip2(first) + bzip2(logLine({11, "/main.php"}) + "\n"));
    EXPECT_EQ(page("Bob-5"), "<html><pre>[11] Zone Fifteen</pre></html>");
}

TEST_F(LogPagesTest, OnlyALogsOwnFileIsOpened) {
    write("Bob-4-detailed.txt", twoTurns);
    // This file exists one level above the logs, so "../Eve-1" would find it if the name were
    // simply put into the path.
    std::ofstream(dir_.file("logs/Eve-1-detailed.txt")) << twoTurns;
    // "Bob-4" has a log here, so its variants fail because of their form. The length given for the
    // NUL case keeps the NUL as the sixth character.
    for (const std::string& name :
         std::vector<std::string>{"Bob-9", "../Eve-1", "Bob-4/", "Bob", "..", "Bob-4-detailed.txt", "",
                                  std::string("Bob-4\0", 6), "Bob-4-detailed"}) {
        try {
            page(name);
            ADD_FAILURE() << name << ": shown";
        } catch (const std::system_error& e) {
            // A refused name fails as a missing log of that name does; what() ends at a NUL.
            const std::string missing =
                "cannot read logs/detailed/" + name + "-detailed.txt: No such file or directory";
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << name << ": " << e.what();
            // For a name without a NUL, find() gives npos and the whole text is compared; for the
            // one with a NUL, the text ends right after "Bob-4".
            EXPECT_EQ(e.what(), missing.substr(0, missing.find('\0'))) << name;
        }
    }
}

// The browser is shown the failure: it names files within the data directory, not by path.
TEST_F(LogPagesTest, FilesThatCannotBeReadAreNamedWithinTheDataDirectory) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::optional<std::string> name;
        std::string failure;
    };
    // The cases share one directory and run in this order. The last one removes the logs directory
    // with what the earlier cases put there, so it has to stay last.
    const std::vector<Case> cases = {
        {"a missing log", [] {}, "Bob-9", "cannot read logs/detailed/Bob-9-detailed.txt: No such file or directory"},
        {"a directory at a log's name",
         [&] { std::filesystem::create_directories(dir_.file("logs/detailed/Bob-8-detailed.txt")); }, "Bob-8",
         "cannot read logs/detailed/Bob-8-detailed.txt: Is a directory"},
        {"a directory at a compressed log's name",
         [&] { std::filesystem::create_directories(dir_.file("logs/detailed/Bob-7-detailed.txt.bz2")); }, "Bob-7",
         "cannot read logs/detailed/Bob-7-detailed.txt.bz2: Is a directory"},
        {"a file at the directory's name",
         [&] {
             std::filesystem::remove_all(dir_.file("logs"));
             std::filesystem::create_directories(dir_.file("logs"));
             std::ofstream(dir_.file("logs/detailed")) << "";
         },
         std::nullopt, "cannot list logs/detailed/: File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        try {
            page(c.name);
            ADD_FAILURE() << "shown";
        } catch (const std::system_error& e) {
            // The whole text is compared, so the temporary directory's own path may not appear
            // anywhere in it.
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
    }
}

TEST_F(LogPagesTest, BrokenCompressedLogsFailWithTheirFault) {
    const std::string whole = bzip2(twoTurns);
    struct Case {
        std::string what;
        std::string bytes;
        std::string fault;
    };
    // An empty file counts as a stream that ended too early. The corrupt case keeps the first 20
    // bytes, so the data is still recognised as bzip2 and fails later. After a complete stream
    // only another stream may follow, so "garbage" is judged like a file that never was bzip2.
    const std::vector<Case> cases = {
        {"empty", "", "ends inside a bzip2 stream"},
        {"not bzip2", twoTurns, "is not bzip2 data"},
        {"truncated", whole.substr(0, whole.size() / 2), "ends inside a bzip2 stream"},
        {"corrupt", whole.substr(0, 20) + std::string(whole.size() - 20, 'x'), "is corrupt"},
        {"garbage after the stream", whole + "garbage", "is not bzip2 data"},
    };
    for (const Case& c : cases) {
        // Writing truncates the file, so one name serves for the cases in turn without leftovers
        // from the one before.
        write("Bob-6-detailed.txt.bz2", c.bytes);
        try {
            page("Bob-6");
            ADD_FAILURE() << c.what << ": shown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "bzip2 decompression: the data " + c.fault) << c.what;
        }
    }
}

}  // namespace
}  // namespace quelvane
