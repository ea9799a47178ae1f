/*
 * Runs compressOldLogs on small log directories and compares what it prints with the files left
 * behind. The fixture points QUELVANE_DIRECTORY at a temporary directory, and each test writes
 * logs there, runs a pass for a character and an ascension number, and then looks at the directory
 * again. A log may disappear only after its .bz2 copy has been checked against it, so the failure
 * tests look for the log as well as for the message. The last two tests slow the pass down and run
 * it on a second thread to act while it is under way.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Limits.h"
#include "Logging.h"
#include "support/Bzip2.h"
#include "support/EnvVar.h"
#include "support/Scoped.h"
#include "support/ScopedLimit.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// Members are initialised in the order declared: the directory exists before its path goes into
// the environment. They are destroyed in reverse, so the variable is dealt with before the
// directory goes.
class LogCompressionTest : public ::testing::Test {
protected:
    // The members are ready when this body runs, so dir() can be used here. The pass gets an
    // existing, empty directory.
    LogCompressionTest() { std::filesystem::create_directories(dir()); }

    // Joined to the temporary path with no separator in between, and ending in a slash so that
    // file names can be appended directly.
    std::string dir() const { return data_.path() + "logs/detailed/"; }
    void write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before the pass starts. Binary mode keeps them exact. It makes no directories: a
        // name with a slash needs its directory first.
        std::ofstream(dir() + name, std::ios::binary) << bytes;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted to be comparable.
        // Subdirectories are listed too, but not entered.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The lines of a pass that compresses the log of that name.
    std::string compressedLines(const std::string& name) const {
        // A log that goes through prints exactly these three lines, the removal last. Tests join
        // the results in the order the pass must take the logs.
        const std::string path = dir() + name;
        return "compressing " + path + "\ncompressed " + path + "\ncompression ok, removing file " + path + "\n";
    }
    std::string pass(const std::string& character, int64_t ascension) const {
        // Only one capture can be active at a time, and an exception from the pass would leave
        // this one running. Calls expected to throw therefore capture around EXPECT_THROW
        // themselves.
        testing::internal::CaptureStdout();
        compressOldLogs(character, ascension);
        return testing::internal::GetCapturedStdout();
    }

private:
    TempDir data_;
    ScopedEnv dataDir_{"QUELVANE_DIRECTORY", data_.path()};
    // Passes run without waiting unless a test assigns a longer pause over this, as the two
    // threaded tests do.
    ScopedLimit noPause_{timeLimits.compressionPause, std::chrono::milliseconds(0)};
};

// The ascension passed in is the current one, so 4 makes logs 1 to 3 candidates. Number 2 has no
// file, and the gap must neither stop the pass nor print anything.
TEST_F(LogCompressionTest, CompressesTheEarlierLogsInOrderAndLeavesTheCurrentOne) {
    const std::string first = "line one\nline two\n";
    // Random-like data keeps the copy about as large as the log, which exercises more than the few
    // bytes of the first one.
    const std::string third = incompressibleBytes(200 * 1024);
    write("Bob-1-detailed.txt", first);
    write("Bob-3-detailed.txt", third);
    write("Bob-4-detailed.txt", "current");
    write("Alice-1-detailed.txt", "another character's");

    EXPECT_EQ(pass("Bob", 4), compressedLines("Bob-1-detailed.txt") + compressedLines("Bob-3-detailed.txt"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"Alice-1-detailed.txt", "Bob-1-detailed.txt.bz2",
                                                   "Bob-3-detailed.txt.bz2", "Bob-4-detailed.txt"}));
    const std::string copy = slurp(dir() + "Bob-1-detailed.txt.bz2");
    EXPECT_TRUE(copy.starts_with("BZh9")) << "the bzip2 program's default block size";
    EXPECT_EQ(bunzip(copy), first);
    EXPECT_EQ(bunzip(slurp(dir() + "Bob-3-detailed.txt.bz2")), third);
}

// The pass finds the logs by listing the directory: only names the character's logs have, byte for
// byte, and of earlier ascensions; so a count near the largest costs no more than a small one.
TEST_F(LogCompressionTest, TakesExactlyTheCharactersEarlierLogsFromTheDirectory) {
    const std::vector<std::string> others = {
        "Bobby-1-detailed.txt",  // a character whose name begins with this one's
        "Bob-1-5-detailed.txt",  // ascension 5 of "Bob-1"
        "bob-2-detailed.txt",    // another letter case
        "Bob-02-detailed.txt",   // no name the pass makes
        "Bob-0-detailed.txt",    // nor this
        "Bob--3-detailed.txt",   // nor this
        "Bob-x-detailed.txt",    // nor this
        "Bob-99999999999999999999-detailed.txt",
        "Bob-3-detailed.txt.bz2",  // a copy without its log
        "Bob-3-detailed.txt.tmp",
        "Bob-9223372036854775807-detailed.txt",  // the current ascension's
    };
    // All bystanders get the same text, so the loop at the end can show that not one was
    // rewritten, including the stray copy and the .tmp file.
    for (const std::string& name : others) write(name, "not a log of this pass");
    // Ten is written before two, and also sorts before it as text. The expected output has 2, 10
    // and then the large number, so the order must be numeric.
    write("Bob-10-detailed.txt", "ten");
    write("Bob-2-detailed.txt", "two");
    write("Bob-9223372036854775806-detailed.txt", "the one before the current one");

    // The largest 64-bit value as the current ascension: its own log is left alone because only
    // smaller numbers count, and the log one below it is taken. The twenty-digit number in the
    // list above does not fit in 64 bits and must be ignored, not wrapped.
    EXPECT_EQ(pass("Bob", 9223372036854775807), compressedLines("Bob-2-detailed.txt") +
                                                    compressedLines("Bob-10-detailed.txt") +
                                                    compressedLines("Bob-9223372036854775806-detailed.txt"));
    std::vector<std::string> expected = others;
    expected.insert(expected.end(),
                    {"Bob-10-detailed.txt.bz2", "Bob-2-detailed.txt.bz2", "Bob-9223372036854775806-detailed.txt.bz2"});
    // Sorted as text to match entries(), where "Bob-10" comes before "Bob-2".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    for (const std::string& name : others) EXPECT_EQ(slurp(dir() + name), "not a log of this pass") << name;
}

// A log that cannot be compressed is reported; the logs after it are still compressed.
TEST_F(LogCompressionTest, ALogThatFailsLeavesThePassGoingOn) {
    write("Bob-1-detailed.txt", "one");
    // A directory under a log's name can be opened but not read, which makes the failure certain
    // even for a user whom file permissions do not stop.
    std::filesystem::create_directory(dir() + "Bob-2-detailed.txt");
    write("Bob-3-detailed.txt", "three");
    const std::string unreadable = dir() + "Bob-2-detailed.txt";
    EXPECT_EQ(pass("Bob", 4), compressedLines("Bob-1-detailed.txt") + "compressing " + unreadable +
                                  "\ncompressOldLogs error: cannot read " + unreadable + ": Is a directory\n" +
                                  compressedLines("Bob-3-detailed.txt"));
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"Bob-1-detailed.txt.bz2", "Bob-2-detailed.txt", "Bob-3-detailed.txt.bz2"}));
}

// Log 1 belongs to the ascension in progress when the number is 1. Zero and negative numbers have
// no earlier logs either, and the pass stays silent.
TEST_F(LogCompressionTest, NothingHappensBeforeTheSecondAscension) {
    write("Bob-1-detailed.txt", "current");
    for (int64_t ascension : {1, 0, -5}) EXPECT_EQ(pass("Bob", ascension), "") << ascension;
    EXPECT_EQ(entries(), std::vector<std::string>{"Bob-1-detailed.txt"});
}

TEST_F(LogCompressionTest, AnExistingCopyKeepsItsLogAndThePassGoesOn) {
    write("Bob-1-detailed.txt", "log");
    write("Bob-1-detailed.txt.bz2", "left behind");
    write("Bob-2-detailed.txt", "");

    // The message stands where "compressing" would be, so the copy is looked for before any work
    // on the log starts.
    EXPECT_EQ(pass("Bob", 3), "Error: \"" + dir() + "Bob-1-detailed.txt.bz2\" already exists.\n" +
                                  compressedLines("Bob-2-detailed.txt"));
    EXPECT_EQ(slurp(dir() + "Bob-1-detailed.txt"), "log");
    EXPECT_EQ(slurp(dir() + "Bob-1-detailed.txt.bz2"), "left behind");
    // The empty log became a valid stream of nothing.
    EXPECT_EQ(bunzip(slurp(dir() + "Bob-2-detailed.txt.bz2")), "");
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"Bob-1-detailed.txt", "Bob-1-detailed.txt.bz2", "Bob-2-detailed.txt.bz2"}));
}

TEST_F(LogCompressionTest, ANameThatIsNoFileNameComponentIsRefused) {
    // The directory makes "a/b" dangerous in earnest: simply joined to the log directory, it would
    // lead to the file written next.
    std::filesystem::create_directories(dir() + "a");
    write("a/b-1-detailed.txt", "not a log of this directory");
    // The second name is built with an explicit length, because a text made from the literal alone
    // would end at the zero byte and be just "a".
    for (const std::string& character : {std::string("a/b"), std::string("a\0b", 3)}) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(compressOldLogs(character, 2), std::runtime_error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_EQ(slurp(dir() + "a/b-1-detailed.txt"), "not a log of this directory");
    EXPECT_EQ(entries(), std::vector<std::string>{"a"});
}

// The check compares the finished copy with the log as it is then, not as it was read at the
// start. A line added in between makes them differ; the copy is dropped and the log stays.
TEST_F(LogCompressionTest, ALogThatChangesBeforeItsCheckKeepsItsLog) {
    // Replaces the fixture's zero pause. The append below must land after the log was read and
    // before the check, and the pauses hold that gap open.
    timeLimits.compressionPause = 100ms;
    const std::string log = incompressibleBytes(320 * 1024);
    write("Bob-1-detailed.txt", log);
    testing::internal::CaptureStdout();
    std::thread running([] { compressOldLogs("Bob", 2); });
    std::this_thread::sleep_for(300ms);  // the log is read, its copy is many pieces from done
    std::ofstream(dir() + "Bob-1-detailed.txt", std::ios::app) << "one more line\n";
    // Joined before the capture is read, so the thread can print nothing more and the directory is
    // settled.
    running.join();
    const std::string path = dir() + "Bob-1-detailed.txt";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "compressing " + path + "\ncompressed " + path +
                                                          "\nError: compressed file is different from the original.\n");
    EXPECT_EQ(slurp(path), log + "one more line\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"Bob-1-detailed.txt"});
}

TEST_F(LogCompressionTest, ASecondPassForACharacterWhosePassRunsReturnsAtOnce) {
    timeLimits.compressionPause = 100ms;
    // Large enough that the pauses keep the first pass busy while the second is called.
    write("Bob-1-detailed.txt", incompressibleBytes(160 * 1024));
    testing::internal::CaptureStdout();
    std::thread running([] { compressOldLogs("Bob", 2); });
    // Gives the thread time to begin. Without it the call below could become the running pass
    // itself, and would take far longer than 50 ms.
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    compressOldLogs("Bob", 2);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
    running.join();
    // The three lines appear once, so the second call neither printed nor compressed anything.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), compressedLines("Bob-1-detailed.txt"));

    // Once it has ended the character's next pass runs.
    write("Bob-2-detailed.txt", "next");
    EXPECT_EQ(pass("Bob", 3), compressedLines("Bob-2-detailed.txt"));
}

}  // namespace
}  // namespace quelvane
