/*
 * Checks the named statesets held in a StateCell and the files that single statesets are written
 * to and read from. The Statesets tests run get, set, unset and the fight reset on a cell and
 * compare the whole state afterwards, so a change in the wrong map shows up. The StateFiles tests
 * point QUELVANE_DIRECTORY at a temporary directory and work on its "state" subdirectory. They use
 * writeRaw and slurp to handle the bytes behind the back of readStateFile and writeStateFile,
 * which is how the file format and the reaction to outside changes are tested.
 */
#include "State.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/EnvVar.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

// The request map is empty and the other four hold one entry each, in the order request, session,
// character, ascension, day.
StateSets sampleState() {
    return StateSets{{}, {{"character", "Bob"}}, {{"run automation scripts", "no"}}, {{"a", "1"}}, {{"turn", "3"}}};
}

TEST(Statesets, NamesChooseTheirMap) {
    const std::vector<std::pair<std::string, Stateset StateSets::*>> names = {
        {"request", &StateSets::request},     {"session", &StateSets::session}, {"character", &StateSets::character},
        {"ascension", &StateSets::ascension}, {"day", &StateSets::day},
    };
    for (const auto& [name, member] : names) {
        StateCell cell(sampleState());
        setState(cell, name, "k", "v");
        // Only the map chosen by the member pointer gets the new key, so comparing the whole state
        // also shows that the other four maps were left alone.
        StateSets expected = sampleState();
        (expected.*member).edit()["k"] = "v";
        EXPECT_EQ(cell.get(), expected) << name;
        EXPECT_EQ(getState(cell, name, "k"), "v") << name;
    }
}

TEST(Statesets, GetSetAndUnset) {
    StateCell cell(sampleState());
    EXPECT_EQ(getState(cell, "session", "character"), "Bob");
    // A missing key gives nullopt, which is distinct from a key stored with an empty value: that
    // one gives "" further down.
    EXPECT_EQ(getState(cell, "session", "pwd"), std::nullopt);
    EXPECT_EQ(getState(cell, "request", "x"), std::nullopt);

    setState(cell, "day", "turn", "4");
    setState(cell, "day", "empty", "");
    EXPECT_EQ(getState(cell, "day", "turn"), "4");
    EXPECT_EQ(getState(cell, "day", "empty"), "");

    // Unsetting removes the key itself rather than emptying its value, and a key that is not there
    // is no error.
    unsetState(cell, "day", "empty");
    unsetState(cell, "day", "never there");
    StateSets expected = sampleState();
    expected.day.edit()["turn"] = "4";
    EXPECT_EQ(cell.get(), expected);
}

TEST(Statesets, ResetFightStateKeepsOnlyOtherDayKeys) {
    StateSets state = sampleState();
    // The prefix is "fight." with its dot and in lower case. "fight.monster" and the bare "fight."
    // go, while "fight" and "Fight.x" stay.
    state.day = {{"fight.monster", "x"}, {"fight.", ""}, {"fight", "1"}, {"Fight.x", "2"}, {"turn", "3"}};
    // The same prefix in another map must survive, because the reset touches the day map alone.
    state.character.edit()["fight.keep"] = "elsewhere";
    StateCell cell(state);
    resetFightState(cell);
    state.day = {{"fight", "1"}, {"Fight.x", "2"}, {"turn", "3"}};
    EXPECT_EQ(cell.get(), state);
}

using Operation = std::function<void(StateCell&)>;

TEST(Statesets, FailWithoutAStateAndLeaveTheCellEmpty) {
    const std::vector<Operation> operations = {
        [](StateCell& cell) { getState(cell, "day", "k"); },
        [](StateCell& cell) { setState(cell, "day", "k", "v"); },
        [](StateCell& cell) { unsetState(cell, "day", "k"); },
        [](StateCell& cell) { resetFightState(cell); },
    };
    for (const auto& operation : operations) {
        StateCell cell;
        EXPECT_THROW(operation(cell), std::runtime_error);
        // A failed operation must not put a fresh state into the cell.
        EXPECT_EQ(cell.get(), std::nullopt);
    }
}

TEST(Statesets, UnknownNamesFailAndLeaveTheStateUnchanged) {
    // Names match exactly, including letter case. "fight" begins some day keys but is not a
    // stateset name. The key "turn" does exist in the day map, so a loose match of "Day" or "days"
    // would find a value instead of throwing.
    for (std::string name : {"Day", "fight", "", "days"}) {
        // The list is built inside the loop because its functions refer to the current name by
        // reference.
        const std::vector<Operation> operations = {
            [&](StateCell& cell) { getState(cell, name, "turn"); },
            [&](StateCell& cell) { setState(cell, name, "k", "v"); },
            [&](StateCell& cell) { unsetState(cell, name, "turn"); },
        };
        for (const auto& operation : operations) {
            StateCell cell(sampleState());
            EXPECT_THROW(operation(cell), std::runtime_error) << name;
            EXPECT_EQ(cell.get(), sampleState()) << name;
        }
    }
}

// GoogleTest makes a new fixture object for each test, so every test starts with its own directory
// and without a "state" subdirectory.
class StateFiles : public testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.path() + "state/" + name; }

    // Creates the directory itself, since a test may call this before any state file was written.
    // An existing file is truncated and rewritten in place, so it keeps its inode. The temporary
    // stream closes at the end of its statement, so the bytes are in the file on return.
    void writeRaw(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(dir.path() + "state");
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // A file that cannot be opened gives an empty string, not an error.
    std::string slurp(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Must stay declared before env: members are initialised in this order and env takes its value
    // from dir.path(). Destruction runs the other way, so env goes first.
    TempDir dir;
    ScopedEnv env{"QUELVANE_DIRECTORY", dir.path()};
};

TEST_F(StateFiles, MissingFileSaysSoAndReadsEmpty) {
    testing::internal::CaptureStdout();
    StringMap map = readStateFile("char-Some Body.state");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "State file char-Some Body.state does not already exist.\n");
    EXPECT_TRUE(map.empty());
    // Reading creates the state directory even when the file is missing.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "state"));
}

TEST_F(StateFiles, WrittenMapReadsBackWithItsEscapedForm) {
    // Covers the escapes: a quote and a backslash each get a backslash in front, and the byte 0xe9
    // is written in decimal as \233 (14 * 16 + 9).
    StringMap map = {{"ascension number", "12"}, {"day", "3"}, {"quote \" and \\", "\xe9"}, {"empty", ""}};
    writeStateFile("daymap-Bob-100-50.state", map);
    EXPECT_EQ(slurp("daymap-Bob-100-50.state"),
              "fromList [(\"ascension number\",\"12\"),(\"day\",\"3\"),(\"empty\",\"\"),"
              "(\"quote \\\" and \\\\\",\"\\233\")]\n");
    EXPECT_EQ(readStateFile("daymap-Bob-100-50.state"), map);

    writeStateFile("daymap-Bob-100-50.state", {});
    EXPECT_EQ(slurp("daymap-Bob-100-50.state"), "fromList []\n");
    // One entry after two writes means that no helper file is left behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path() + "state"), std::filesystem::directory_iterator{}),
        1);
}

TEST_F(StateFiles, ReadsOneMapWithAtMostOneNewlineAfterIt) {
    // Whitespace is accepted before the map and between its parts, but after the closing bracket
    // only a single "\n" may follow.
    const std::vector<std::pair<std::string, StringMap>> good = {
        {"fromList []\n", {}},
        {"fromList []", {}},
        {" \n fromList [(\"a\",\"b\")]\n", {{"a", "b"}}},
        {"fromList [ (\"a\" ,\n\"b\") ]", {{"a", "b"}}},
    };
    for (const auto& [text, expected] : good) {
        writeRaw("s.state", text);
        EXPECT_EQ(readStateFile("s.state"), expected) << text;
    }
    // The empty file fails here, unlike a missing file, which reads as an empty map. The check
    // after the throw shows that a failed read leaves the bytes as they were.
    for (std::string text : {"fromList []\n\n", "fromList [] \n", "fromList []\r\n", "fromList [(\"a\",\"b\"", "",
                             "garbage", "fromList [(\"a\",\"b\")]x"}) {
        writeRaw("s.state", text);
        EXPECT_THROW(readStateFile("s.state"), std::runtime_error) << text;
        EXPECT_EQ(slurp("s.state"), text);
    }
}

TEST_F(StateFiles, RefusesNamesOutsideTheStateDirectory) {
    // The explicit length 10 keeps the NUL inside the name (3 + 1 + 6 characters); without it the
    // string would end at "nul".
    for (std::string name : {std::string("../escape.state"), std::string("a/b"), std::string("nul\0.state", 10)}) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(readStateFile(name), std::runtime_error);
        // No output means the name is refused before the file is looked for, as a missing file
        // would print its notice. The last check of this test likewise shows that the refusal
        // comes before the state directory is created.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_THROW(writeStateFile(name, {{"k", "v"}}), std::runtime_error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "escape.state"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "state"));
}

// A write of what the file already holds leaves it alone (no new file, so no fsync); whatever
// changed the file's bytes since, even in place with its old time put back, makes the write
// happen, and so does anything at the path that is not a regular file.
TEST_F(StateFiles, AWriteHappensOnlyWhenTheFileWouldChange) {
    const StringMap map = {{"day", "3"}};
    // A write is recognised by a new inode at the path, so this relies on writeStateFile putting a
    // new file in place of the old one. It gives 0 when nothing is there, which makes the removed
    // file count as changed once it is written again.
    auto inode = [&] {
        struct stat status {};
        return ::stat(path("day.state").c_str(), &status) == 0 ? status.st_ino : 0;
    };
    struct Case {
        std::string name;
        std::function<void()> between;
        StringMap second;
        bool written;
    };
    const std::vector<Case> cases = {
        {"the same map", [] {}, map, false},
        {"another map", [] {}, {{"day", "4"}}, true},
        {"the file removed", [&] { std::filesystem::remove(path("day.state")); }, map, true},
        {"the file written in place", [&] { writeRaw("day.state", "fromList [(\"day\",\"9\")]\n"); }, map, true},
        {"the file edited in place to the same size, its time set back",
         [&] {
             const auto modified = std::filesystem::last_write_time(path("day.state"));
             std::fstream file(path("day.state"), std::ios::in | std::ios::out | std::ios::binary);
             // Moves past the 18 characters before the value, so that only the digit 3 becomes 9.
             // Opening for both input and output does not truncate, so size and inode stay the
             // same.
             file.seekp(static_cast<std::streamoff>(std::string("fromList [(\"day\",\"").size()));
             file << '9';
             // Closing flushes the byte first; a later flush would set a new modification time
             // after the old one was put back.
             file.close();
             std::filesystem::last_write_time(path("day.state"), modified);
         },
         map, true},
        {"a device linked at the path",
         [&] {
             std::filesystem::remove(path("day.state"));
             // Reading /dev/zero never reaches an end, so comparing the old content must not start
             // by reading whatever is at the path.
             std::filesystem::create_symlink("/dev/zero", path("day.state"));
         },
         map, true},
        {"a FIFO at the path",
         [&] {
             std::filesystem::remove(path("day.state"));
             // Opening a FIFO to read normally blocks until a writer appears, so the kind of file
             // has to be known first. A failing ASSERT leaves only this lambda, not the whole
             // test.
             ASSERT_EQ(::mkfifo(path("day.state").c_str(), 0600), 0);
         },
         map, true},
        {"the file replaced",
         [&] {
             writeRaw("other.state", "fromList []\n");
             std::filesystem::rename(path("other.state"), path("day.state"));
         },
         map, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also resets what the case before left behind, so each case starts from a regular file
        // holding the same map.
        writeStateFile("day.state", map);
        c.between();
        // Taken after the change, so that a new inode caused by the change itself is not mistaken
        // for a write.
        const auto before = inode();
        writeStateFile("day.state", c.second);
        EXPECT_EQ(inode() != before, c.written);
        EXPECT_EQ(readStateFile("day.state"), c.second);
    }
}

// What the process keeps of a file it read or wrote never hides a change made outside it: the
// next read gives the file as it is, and writing the same stateset again writes over the change.
TEST_F(StateFiles, AFileChangedOutsideTheProcessIsReadAnewAndWrittenOver) {
    // The same Stateset object serves every write in all the cases, so anything remembered about
    // it from an earlier write must not stop a later one.
    const Stateset written = StringMap{{"day", "3"}};
    const std::string printed = "fromList [(\"day\",\"3\")]\n";
    struct Case {
        std::string name;
        std::function<void()> change;
        StringMap expected;
    };
    const std::vector<Case> cases = {
        {"edited in place to the same size, its time set back",
         [&] {
             const auto modified = std::filesystem::last_write_time(path("day.state"));
             // The text differs from the written one in a single digit, so with the time put back
             // neither size nor modification time reveals the change.
             writeRaw("day.state", "fromList [(\"day\",\"9\")]\n");
             std::filesystem::last_write_time(path("day.state"), modified);
         },
         {{"day", "9"}}},
        {"replaced",
         [&] {
             writeRaw("other.state", "fromList [(\"new\",\"1\")]");
             std::filesystem::rename(path("other.state"), path("day.state"));
         },
         {{"new", "1"}}},
        {"removed", [&] { std::filesystem::remove(path("day.state")); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeStateFile("day.state", written);
        EXPECT_EQ(readStateFile("day.state"), written);
        c.change();
        // The removed file makes the read print its notice, which is kept out of the test output.
        testing::internal::CaptureStdout();
        EXPECT_EQ(readStateFile("day.state"), c.expected);
        testing::internal::GetCapturedStdout();

        // Second half: the file is brought back to the written map, changed again and then written
        // without a read in between, so the write has to notice the change by itself.
        writeStateFile("day.state", written);
        c.change();
        writeStateFile("day.state", written);
        EXPECT_EQ(slurp("day.state"), printed);
    }
}

TEST_F(StateFiles, UnreadableOrUnwritableFileRaisesTheFileError) {
    // A directory at the file's path makes both calls fail. std::system_error derives from
    // std::runtime_error, so this check is narrower than the ones for bad names and bad content.
    std::filesystem::create_directories(path("dir.state"));
    EXPECT_THROW(readStateFile("dir.state"), std::system_error);
    EXPECT_THROW(writeStateFile("dir.state", {}), std::system_error);
}

}  // namespace
}  // namespace quelvane
