// The downloads against the stand-in's download sources: a whole update, the fallbacks, the
// failures a source can give, checks that keep their files, files replaced whole, one update at a
// time, and the version texts.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "Limits.h"
#include "Platform.h"
#include "support/EnvVar.h"
#include "support/Loopback.h"
#include "support/Scoped.h"
#include "support/ScopedLimit.h"
#include "support/ScopedSignal.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"
#include "ZeV/Http.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using testing::HasSubstr;

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

// The cases derive later times from this one, such as an hour or three hours on, and nowMarker is
// this same instant as the marker files hold it.
const TimePoint now = sys_days{2026y / 12 / 20} + 15h + 29min + 47500ms;
const std::string nowMarker = "(\"quelvane/2.21b-testing\",2026-12-20 15:29:47.5 UTC)";

// What the stand-in's own sources convert to.
const std::vector<std::pair<std::string, std::string>> standinFiles = {
    {"items", R"([[("name","seal-clubbing club"),("id","1")],[("name","Orcish Frat House blueprints"),("id","25")],)"
              R"([("name","insanely spicy bean burrito"),("id","316"),("fullness","3")],)"
              R"([("name","agua de vida"),("id","1418"),("spleen","4")]])"},
    {"recipes", R"([("Tequila Sunrise",[("type","cocktailcrafting"),)"
                R"(("ingredients","[(1,\"bottle of tequila\"),(2,\"bottle of orange juice\")]")]),)"
                R"(("bottle of gin",[("type","still"),("ingredient","\"bottle of gin\"")])])"},
    {"semirares", R"(["All The Rave","Bad Medicine is What You'll Get"])"},
    {"choice-spoilers", R"([[("choice number","2"),("spoilers","[\"gain a rubber axe\",\"skip it\"]")],)"
                        R"([("choice number","17"),("spoilers","[\"gain meat\"]")]])"},
    {"pulverize-groups", R"([("Twinkly",[25]),("Hot",[1418]),("Worthless",[1,316])])"},
    {"faxbot-monsterlist",
     R"([[("name","blooper"),("command","blooper"),("category","Underwater"),("description","Blooper")],)"
     R"([("name","Knob Goblin Elite Guard Captain"),("command","kgeguardcaptain"),("category","Goblins"),)"
     R"(("description","Knob Goblin Elite Guard Captain")]])"},
};

// GoogleTest allows one capture of standard output at a time, so the action may not start another.
// The capture also collects what other threads print while it lasts.
template <class Action>
std::string stdoutOf(Action&& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

class DataDownloads : public ::testing::Test {
protected:
    DataDownloads() { std::filesystem::create_directories("cache/data"); }

    std::string site(const std::string& source) const { return standin.baseUrl() + "downloads/" + source; }
    // The tests rely on one call leaving the other sources as they are: the mirror is set to "404"
    // and the repository to "silent" by two calls, and both must hold.
    void setMode(const std::string& source, const std::string& mode) const {
        standin.setDownloads({{"modes", {{source, mode}}}});
    }
    void setFile(const std::string& name, const std::string& text) const {
        standin.setDownloads({{"files", {{name, text}}}});
    }
    // The empty object changes nothing; the call is made for the count that comes back in the
    // answer.
    int served() const { return standin.setDownloads(json::object())["served"].get<int>(); }
    std::vector<std::string> requested() const {
        std::vector<std::string> targets;
        for (const json& entry : standin.journal()) targets.push_back(entry["target"].get<std::string>());
        return targets;
    }
    static std::string dataFile(const std::string& name) { return readWholeFile("cache/data/" + name); }
    // None of the conversions yields "old", so a file that still holds it was not replaced, and
    // one that holds its text from standinFiles was.
    static void putOldFiles() {
        for (const auto& [name, text] : standinFiles) writeExactFileViaTemp("cache/data/" + name, "cache/data", "old");
    }

    // Keep this above the private members: their initialisers call site(), which would otherwise
    // read a server not yet constructed.
    StandinServer standin;

private:
    TempDir dir_;
    ScopedCwd cwd_{dir_.path()};
    ScopedEnv mirror_{mirrorSetting, site("mirror")};
    ScopedEnv repository_{repositorySetting, site("repo/")};  // a trailing "/" is no second one
    ScopedEnv sourceFile_{sourceFileSetting, site("source/KoLmafia.java")};
    ScopedEnv userScripts_{userScriptSetting, site("userscripts")};
    ScopedEnv faxbot_{faxbotSetting, site("faxbot")};
};

TEST_F(DataDownloads, AnUpdateConvertsEverySourceFromTheMirrorAndWritesTheMarkers) {
    EXPECT_EQ(stdoutOf([] { checkDataFileUpdate(now); }), "Downloading data files...\nData files updated.\n");
    for (const auto& [name, text] : standinFiles) EXPECT_EQ(dataFile(name), text) << name;
    EXPECT_EQ(dataFile("last_attempt"), nowMarker);
    EXPECT_EQ(dataFile("last_update"), nowMarker);
    const std::string mirror = "/downloads/mirror/quelvane/files/data-mirror/";
    // Eight requests make six files, because the item file joins three sources: the names, the
    // fullness values and the spleen values. The order is part of the expectation.
    EXPECT_EQ(requested(),
              (std::vector<std::string>{mirror + "itemdescs.txt", mirror + "fullness.txt", mirror + "spleenhit.txt",
                                        mirror + "concoctions.txt", mirror + "KoLmafia.java", mirror + "68727.user.js",
                                        mirror + "67792.user.js", mirror + "faxbot.xml"}));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("cache/data"))
        left.push_back(entry.path().filename().string());
    // Six data files and two markers make eight entries.
    EXPECT_EQ(left.size(), standinFiles.size() + 2) << printValue(left);  // no temporary file stays

    // Fresh now: the next update reads its marker and leaves.
    EXPECT_EQ(stdoutOf([] { checkDataFileUpdate(now + 1h); }), "");
    // Still eight in total, so the second call asked for nothing.
    EXPECT_EQ(served(), 8);
}

TEST_F(DataDownloads, APrimaryThatFailsIsReportedAndTheFallbackIsTaken) {
    // The silent server would otherwise hold its case for the normal limit. With 300 ms the wait
    // ends well within the 2 s checked below.
    const ScopedLimit limit(timeLimits.download, 300ms);
    struct Case {
        std::string what;
        std::string mode;                    // of the mirror
        std::optional<std::string> setting;  // of the mirror, when not the stand-in
        std::string failure;                 // part of the printed failure
    };
    const std::vector<Case> cases = {
        {"an error page", "404", std::nullopt, "was answered 404"},
        {"a reset", "refused", std::nullopt, "user error (simpleHTTP"},
        {"a silent server", "silent", std::nullopt, "timed out"},
        {"a huge answer", "huge", std::nullopt, "a body longer than the limit of 67108864 bytes"},
        {"a refused connection", "ok", "http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/", "refused"},
        {"no setting", "ok", "", "QUELVANE_DATA_MIRROR is not set"},
        {"no URL", "ok", "mirror.example", "QUELVANE_DATA_MIRROR is not an absolute URL: \"mirror.example\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setMode("mirror", c.mode);
        std::optional<ScopedEnv> setting;
        if (c.setting) setting.emplace(mirrorSetting, *c.setting);
        standin.reset();
        const auto start = steady_clock::now();
        std::string text;
        const std::string output = stdoutOf([&] {
            text = load_data_file({repositorySetting, "/svnroot/kolmafia/src/data/fullness.txt"},
                                  mirrorFile("fullness.txt"));
        });
        EXPECT_LT(steady_clock::now() - start, 2s);
        const std::size_t report = output.find("load_data_file exception: ");
        // This has to stop the test: substr() on npos would throw std::out_of_range and hide the
        // output that explains the failure.
        ASSERT_NE(report, std::string::npos) << output;
        EXPECT_THAT(output.substr(report), HasSubstr(c.failure)) << output;
        EXPECT_EQ(text, "2\n# Food: name, fullness, level\nInsanely Spicy Bean Burrito\t3\t4\n");
        // The repository's setting ends in "/" and the path begins with one, yet the request holds
        // a single "/" after "repo".
        EXPECT_EQ(requested().back(), "/downloads/repo/svnroot/kolmafia/src/data/fullness.txt");
    }
}

TEST_F(DataDownloads, ASourceThatFailsBothWaysFailsTheUpdateWithinTheTimeLimit) {
    const ScopedLimit limit(timeLimits.download, 300ms);
    // The mirror fails at once and the repository only by its time limit, so the error that ends
    // the update is the fallback's "timed out", not the mirror's 404.
    setMode("mirror", "404");
    setMode("repo", "silent");
    const auto start = steady_clock::now();
    const std::string output = stdoutOf([] { checkDataFileUpdate(now); });
    EXPECT_LT(steady_clock::now() - start, 2s);
    EXPECT_THAT(output, HasSubstr("\nFailed to update data files: "));
    EXPECT_THAT(output, HasSubstr("timed out"));
    EXPECT_EQ(dataFile("last_update"), "failed");
}

TEST_F(DataDownloads, ChecksThatFailAndSourcesWithoutEntriesKeepTheirFiles) {
    putOldFiles();
    const std::string mirror = "mirror/quelvane/files/data-mirror/";
    // The source converts without an error, but a single item does not pass the check on the item
    // names. The report shows what was parsed, id 7 with "some item", to help find out why.
    setFile(mirror + "itemdescs.txt", "1\n7\t1\tx\tsome item\n");
    setFile(mirror + "KoLmafia.java", "{ \"Somewhere Else\", SEMIRARE },\n");
    setFile(mirror + "faxbot.xml", "<html><body>Fax bot is resting</body></html>\n");
    const std::string output = stdoutOf([] { checkDataFileUpdate(now); });
    // A failed check prints its report and the update goes on to the next file, so one run can
    // give several reports and still end with "Data files updated."
    EXPECT_THAT(output, HasSubstr("Error parsing item names!\n  ---   \n  1 items, data:\n"
                                  "      [[(\"name\",\"some item\"),(\"id\",\"7\")]]\n"));
    EXPECT_THAT(output, HasSubstr("\nError parsing semirares!\n"));
    EXPECT_THAT(output, HasSubstr("\nError parsing cache/data/faxbot-monsterlist: its source gave no entries, so the "
                                  "file is left as it was.\nData files updated.\n"));
    for (const auto& [name, text] : standinFiles) {
        // The three sources changed above keep their old files, while the other three are replaced
        // in the same run.
        const bool kept = name == "items" || name == "semirares" || name == "faxbot-monsterlist";
        EXPECT_EQ(dataFile(name), kept ? "old" : text) << name;
    }
    // Kept files do not count as a failure: the marker is a normal one, so the update is not due
    // again until it goes stale.
    EXPECT_EQ(dataFile("last_update"), nowMarker);
}

TEST_F(DataDownloads, AConversionFailureLeavesTheFilesAfterItAsTheyWere) {
    putOldFiles();
    // This script has a group list but no line with "var groupNames", so the conversion throws,
    // unlike a failed check, which is only reported.
    setFile("mirror/quelvane/files/data-mirror/67792.user.js", "var groupList = ({\n 5:[3],\n});\n");
    const std::string output = stdoutOf([] { checkDataFileUpdate(now); });
    EXPECT_THAT(output, HasSubstr("\nFailed to update data files: pulverize groups: 0 lines hold \"var groupNames\""));
    for (const auto& [name, text] : standinFiles) {
        // The order is that of standinFiles. The four files before the failure are already
        // replaced and stay so, which means a failed update can leave new files next to old ones.
        const bool after = name == "pulverize-groups" || name == "faxbot-monsterlist";
        EXPECT_EQ(dataFile(name), after ? "old" : text) << name;
    }
    EXPECT_EQ(dataFile("last_update"), "failed");
}

// Readers of the data files (the scripts' host functions) may read while an update writes: one
// that opened a file before the update reads the old file to its end, never a part of the new.
TEST_F(DataDownloads, AReaderOfADataFileReadsTheOldFileWholeWhileTheUpdateReplacesIt) {
    putOldFiles();
    std::vector<std::ifstream> readers;
    // The files are opened here but not read until the update is over, so the readers depend on
    // what became of the file they hold open.
    for (const auto& [name, text] : standinFiles) readers.emplace_back("cache/data/" + name, std::ios::binary);
    stdoutOf([] { checkDataFileUpdate(now); });
    for (size_t n = 0; n < standinFiles.size(); ++n) {
        const auto& [name, text] = standinFiles[n];
        std::ostringstream read;
        read << readers[n].rdbuf();
        // The open stream still gives "old" while the name already leads to the new text. That
        // holds only if the update puts a new file under the name; writing into the existing one
        // would show here.
        EXPECT_EQ(read.str(), "old") << name;
        EXPECT_EQ(dataFile(name), text) << name;
    }
}

// While it lives, no file of this process may grow past `bytes`: a write beyond fails with EFBIG,
// as on a full disk (the signal that would end the process is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Only the soft limit is lowered. The hard limit stays as it was, because a process
        // without privileges could not raise it again in the destructor.
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    // Declared first, so SIGXFSZ is already ignored when the constructor lowers the limit, and its
    // handling is restored only after the destructor's body has lifted the limit. The other way
    // round, a write in between could end the process.
    ScopedSignal ignored_{SIGXFSZ, SIG_IGN};
    rlimit old_{};
};

TEST_F(DataDownloads, AWriteThatFailsLeavesTheOldFile) {
    putOldFiles();
    {
        // Room for the markers, not for the item file, which comes first.
        const FileSizeLimit limit(64);
        // nowMarker is 52 bytes long and fits into 64; the item text is several times that. The
        // output is not captured here, because GoogleTest captures into a file, which the limit
        // would cut as well.
        checkDataFileUpdate(now);
    }
    for (const auto& [name, text] : standinFiles) EXPECT_EQ(dataFile(name), "old") << name;
    EXPECT_EQ(dataFile("last_update"), "failed");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("cache/data"))
        left.push_back(entry.path().filename().string());
    // Again six data files and two markers: the half-written item file is gone too.
    EXPECT_EQ(left.size(), standinFiles.size() + 2) << printValue(left);  // no temporary file stays
}

TEST_F(DataDownloads, AnUpdateThatFindsAnotherRunningLeavesAtOnce) {
    // A held request stays unanswered until the mode changes, which keeps the first update running
    // for as long as the test needs it.
    setMode("mirror", "hold");
    ::testing::internal::CaptureStdout();
    std::thread first([] { checkDataFileUpdate(now); });
    // One served request proves that the first update is inside its download, past the policy's
    // check. The deadline keeps a broken update from hanging the test here.
    for (const auto deadline = steady_clock::now() + 10s; served() == 0 && steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);

    // Two hours on, the markers would allow another attempt: only the running one stops it.
    const auto start = steady_clock::now();
    checkDataFileUpdate(now + 3h);
    EXPECT_LT(steady_clock::now() - start, 1s);
    // The second call made no request and returned while the first was still held.
    EXPECT_EQ(served(), 1);

    // Must come before join(): the first update waits for this answer and would otherwise end only
    // by its time limit.
    setMode("mirror", "ok");
    first.join();
    // One pair of lines for two calls, so the second printed nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Downloading data files...\nData files updated.\n");
    EXPECT_EQ(served(), 8);
    // The second call passed a time three hours later, and that time must not have reached the
    // marker.
    EXPECT_EQ(dataFile("last_attempt"), nowMarker);
}

TEST_F(DataDownloads, TheVersionTexts) {
    EXPECT_EQ(currentVersion(), "v2.21b-testing");

    struct Case {
        std::string text;
        std::string version;
    };
    // Blanks, 0xa0 among them, are dropped wherever they stand, so "v2.22 beta" becomes
    // "v2.22beta". What remains has to start with "v" and go on with letters, digits, "." or "-";
    // otherwise the result is "?". The limit is 100 characters counted without the blanks: "v" and
    // 99 digits pass even with " \n" behind them, while "v" and 100 digits do not.
    const std::vector<Case> cases = {
        {"v2.22\n", "v2.22"},
        {"v2.22 beta", "v2.22beta"},
        {"\t\xa0v1-rc.2\r\n\v\f", "v1-rc.2"},
        {"2.22", "?"},
        {"v", "?"},
        {"", "?"},
        {"v2.22_1", "?"},
        {"v2.22\xe9", "?"},
        {"<html>404</html>", "?"},
        {"v" + std::string(99, '1'), "v" + std::string(99, '1')},
        {"v" + std::string(100, '1'), "?"},
        {"v" + std::string(99, '1') + " \n", "v" + std::string(99, '1')},
    };
    for (const Case& c : cases) EXPECT_EQ(isVersionString(c.text), c.version) << printValue(c.text);

    EXPECT_EQ(latestVersion(), "v2.22");
    setFile("mirror/quelvane/latest-version", "v3.0 final\n");
    EXPECT_EQ(latestVersion(), "v3.0final");
    setMode("mirror", "404");
    EXPECT_EQ(latestVersion(), "?");  // the error page is no version
    // From here on there is no site to ask. That is an exception and not "?", which stands for an
    // answer that was received but is no version.
    const ScopedEnv unset(mirrorSetting, std::nullopt);
    try {
        latestVersion();
        ADD_FAILURE() << "no failure without a download site";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("QUELVANE_DATA_MIRROR is not set"));
    }
}

}  // namespace
}  // namespace quelvane
