// The update policy: which markers make an attempt, what it prints, and what it writes. The
// download sources are unset here, so every attempt fails at once and marks "failed".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Platform.h"
#include "support/EnvVar.h"
#include "support/Scoped.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 47500ms runs past the minute's seconds as 47.5 s, so the instant is 15:29:47.5 and its printed
// form must carry a fraction. The ages in the cases count back from here, and nowMarker and the
// times written out by hand must change together with it.
const TimePoint now = sys_days{2026y / 12 / 20} + 15h + 29min + 47500ms;
const std::string nowMarker = "(\"quelvane/2.21b-testing\",2026-12-20 15:29:47.5 UTC)";

// A positive `ago` puts the marker in the past and a negative one in the future: an age of -1h
// gives 16:29:47.5, a marker from a clock that has since been set back.
std::string marker(const std::string& version, Clock::duration ago) {
    return "(" + printValue(version) + "," + printUtcTime(now - ago) + ")";
}
std::string current(Clock::duration ago) { return marker(clientNameVersion(), ago); }

// The members are built before the constructor's body runs, so the relative cache/data is created
// inside the temporary directory and not where the test program was started.
class DataUpdatePolicy : public ::testing::Test {
protected:
    DataUpdatePolicy() { std::filesystem::create_directories("cache/data"); }

    // No text means no file at all, which is a different case from "", which leaves an empty
    // marker behind.
    static void put(const std::string& file, const std::optional<std::string>& text) {
        if (text) writeExactFileViaTemp("cache/data/" + file, "cache/data", *text);
    }
    // The capture ends only when the update returns. A call that is expected to throw therefore
    // needs a capture of its own, as in the last test here.
    static std::string stdoutOfUpdate(TimePoint time) {
        ::testing::internal::CaptureStdout();
        checkDataFileUpdate(time);
        return ::testing::internal::GetCapturedStdout();
    }

private:
    TempDir dir_;
    // Must stay below dir_: members are initialised in order of declaration, and this one needs
    // the directory's path.
    ScopedCwd cwd_{dir_.path()};
    ScopedEnv mirror_{mirrorSetting, std::nullopt};
    ScopedEnv repository_{repositorySetting, std::nullopt};
};

TEST_F(DataUpdatePolicy, AttemptsWhenTheFilesAreStaleAndNoAttemptIsRecent) {
    struct Case {
        std::string what;
        std::optional<std::string> lastUpdate;
        std::optional<std::string> lastAttempt;
        std::string line;  // the policy's line; empty when nothing happens
    };
    // This line is expected where last_update gives no readable marker. A marker that can be read
    // but is outdated gives "Updating" with its age, so the wording tells which of the two
    // happened.
    const std::string downloading = "Downloading data files...";
    // The limits are tested from both sides: 86399 s is still fresh and 86400 s is a day old; an
    // attempt 7199 s ago still blocks and one 7200 s ago does not. 90061250ms prints as 90061.25s.
    // Another version makes last_update stale at any of the ages tried, and its attempt does not
    // block.
    const std::vector<Case> cases = {
        {"no markers", std::nullopt, std::nullopt, downloading},
        {"failed", "failed", std::nullopt, downloading},
        {"empty", "", std::nullopt, downloading},
        {"trailing newline", current(10s) + "\n", std::nullopt, downloading},
        {"no zone", "(\"quelvane/2.21b-testing\",2026-12-20 15:29:47.5)", std::nullopt, downloading},
        {"impossible date", "(\"quelvane/2.21b-testing\",2026-02-30 15:29:47 UTC)", std::nullopt, downloading},
        {"fresh", current(86399s), std::nullopt, ""},
        {"fresh as written", "(\"quelvane/2.21b-testing\",2026-12-20 14:29:47.5 UTC)", std::nullopt, ""},
        {"blanks between the tokens", " ( \"quelvane/2.21b-testing\" ,\n2026-12-20 14:29:47.5 UTC\t)", std::nullopt,
         ""},
        {"redundant parentheses", "((\"quelvane/2.21b-testing\"),(2026-12-20 14:29:47.5 UTC))", std::nullopt, ""},
        {"blanks within the time", "(\"quelvane/2.21b-testing\",2026-12-20  14:29:47.5 UTC)", std::nullopt,
         downloading},
        {"a day old", current(86400s), std::nullopt, "Updating data files... [86400s old]"},
        {"older", current(90061250ms), std::nullopt, "Updating data files... [90061.25s old]"},
        {"other version", marker("quelvane/2.20", 10250ms), std::nullopt, "Updating data files... [10.25s old]"},
        {"clock set back", current(-1h), std::nullopt, ""},
        {"other version, clock set back", marker("quelvane/2.20", -1500ms), std::nullopt,
         "Updating data files... [-1.5s old]"},
        {"attempt 7199 s ago", std::nullopt, current(7199s), ""},
        {"attempt 7200 s ago", std::nullopt, current(7200s), downloading},
        {"attempt after a failure", "failed", current(1s), ""},
        {"attempt of another version", std::nullopt, marker("quelvane/2.20", 1s), downloading},
        {"attempt with a trailing newline", std::nullopt, current(1s) + "\n", downloading},
        {"attempt with blanks between the tokens", std::nullopt,
         " (" + printValue(clientNameVersion()) + " , " + printUtcTime(now - 1s) + " )", ""},
        {"stale and attempted", current(86400s), current(10s), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that makes an attempt leaves both markers behind, with last_attempt at `now`.
        // Left in place, that would silence the following cases that expect a download.
        std::filesystem::remove("cache/data/last_update");
        std::filesystem::remove("cache/data/last_attempt");
        put("last_update", c.lastUpdate);
        put("last_attempt", c.lastAttempt);

        const std::string output = stdoutOfUpdate(now);
        if (c.line.empty()) {
            EXPECT_EQ(output, "");
            // A quiet update touches neither marker; where the case had none, both sides are
            // nullopt, so none may appear.
            EXPECT_EQ(readFileIfExists("cache/data/last_update"), c.lastUpdate);
            EXPECT_EQ(readFileIfExists("cache/data/last_attempt"), c.lastAttempt);
        } else {
            // The reasons for the failure follow on further lines, so only the first is compared.
            EXPECT_EQ(output.substr(0, output.find('\n')), c.line);
            EXPECT_EQ(readFileIfExists("cache/data/last_attempt"), nowMarker);
            EXPECT_EQ(readFileIfExists("cache/data/last_update"), "failed");
        }
    }
}

TEST_F(DataUpdatePolicy, AFailedAttemptNamesTheUnsetSourcesAndTheNextWaitsTwoHours) {
    // The first source fails at the mirror, then at its fallback, and that second failure ends the
    // update: no later source is named.
    EXPECT_EQ(stdoutOfUpdate(now),
              "Downloading data files...\n"
              "load_data_file exception: QUELVANE_DATA_MIRROR is not set, so there is nowhere to download "
              "/quelvane/files/data-mirror/itemdescs.txt from\n"
              "Failed to update data files: QUELVANE_DATA_REPO is not set, so there is nowhere to download "
              "/svnroot/kolmafia/src/data/itemdescs.txt from\n");
    // By now last_update holds "failed", which alone would call for a download. Only last_attempt,
    // written at `now`, holds the update back until 7200 s have passed.
    EXPECT_EQ(stdoutOfUpdate(now + 7199s), "");
    EXPECT_EQ(stdoutOfUpdate(now + 7200s).substr(0, 26), "Downloading data files...\n");
}

TEST_F(DataUpdatePolicy, AMarkerThatCannotBeWrittenEndsTheUpdate) {
    // Without its directory the marker cannot be written. The policy's line is printed before
    // that, and the error reaches the caller instead of becoming a "Failed to update" line.
    std::filesystem::remove_all("cache/data");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(checkDataFileUpdate(now), std::system_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Downloading data files...\n");
    std::filesystem::create_directories("cache/data/last_update");  // a directory cannot be read as a marker
    EXPECT_THROW(checkDataFileUpdate(now), std::system_error);
}

}  // namespace
}  // namespace quelvane
