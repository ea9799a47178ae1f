// Rounds of a login, a few pages with readable state, and a kill -9 at a random moment: while a
// page is in flight (its state saves), just after one (its page-load record), or while the login's
// compression of an older log runs. After each kill the data directory must hold what the proxy
// promised, and the next start must leave no temporary file.
#include <filesystem>
#include <fstream>
#include <thread>

#include "LongRun.h"
#include "support/Bzip2.h"
#include "support/HashLogin.h"
#include "support/ProxyUnderTest.h"
#include "support/RawConnection.h"

namespace quelvane::longrun {

namespace {

using namespace std::chrono_literals;

const std::string character = "Testchar";
// Ascensions 1 to 1100 are over, so each round can leave an older log for the login to compress.
constexpr int64_t finishedAscensions = 1100;
constexpr int64_t ascension = finishedAscensions + 1;
// About seven pieces of the compressor's, each after a pause of 0.1 s, and as many to check.
constexpr size_t oldLogSize = 200 * 1024;

const std::string ascensionFile = "ascension-" + character + "-" + std::to_string(ascension) + ".state";
const std::string dayFilePrefix = "day-" + character + "-" + std::to_string(ascension) + "-";

// What the marking scripts keep of the pages in the state: the day's "intercepted" and
// "automated", the ascension's "processed" and "visits".
struct Marks {
    std::optional<std::string> intercepted, automated, processed, visits;
    bool operator==(const Marks&) const = default;
};

std::string show(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "none"; }

std::string show(const Marks& m) {
    return "intercepted " + show(m.intercepted) + ", automated " + show(m.automated) + ", processed " +
           show(m.processed) + ", visits " + show(m.visits);
}

// The marks each state file holds: the day's and the ascension's.
std::pair<std::optional<std::string>, std::optional<std::string>> dayPart(const Marks& m) {
    return {m.intercepted, m.automated};
}
std::pair<std::optional<std::string>, std::optional<std::string>> ascensionPart(const Marks& m) {
    return {m.processed, m.visits};
}

std::optional<std::string> valueOf(const StringMap& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// What a page in flight may have saved of its marks by each of its state saves: after
// process-page.lua, and before and after printer.lua (automate.lua has run by then).
std::vector<Marks> savesOf(const Marks& before, const std::string& target) {
    const std::string visits = std::to_string(std::stoll(before.visits.value_or("0")) + 1);
    return {{target, before.automated, target, visits}, {target, target, target, visits}};
}

std::string oldLogPath(const ProxyUnderTest& proxy, int64_t of) {
    return proxy.data.path() + "logs/detailed/" + character + "-" + std::to_string(of) + "-detailed.txt";
}

// The old log as it was, or its compressed copy holding the same bytes.
bool oldLogIntact(const ProxyUnderTest& proxy, int64_t of) {
    static const std::string bytes = incompressibleBytes(oldLogSize);
    const std::string log = oldLogPath(proxy, of);
    if (std::filesystem::is_regular_file(log + ".bz2")) {
        try {
            return bunzip(slurp(log + ".bz2")) == bytes;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    return std::filesystem::is_regular_file(log) && slurp(log) == bytes;
}

enum class Moment { duringPage, afterPage, duringCompression };

struct AnsweredPage {
    std::string target;
    Clock::time_point at;
};

class KillRounds {
public:
    KillRounds(const KillOptions& options, std::mt19937& random) : options_(options), random_(random) {
        installMarkingScripts(proxy_.work.path());
        std::filesystem::create_directories(proxy_.data.path() + "logs/detailed");
        proxy_.standin.setSession({{"id", "abc123"}, {"character", character}, {"ascensions", finishedAscensions}});
    }

    bool run() {
        calibrate();
        for (int round = 1; round <= options_.rounds; ++round) {
            runRound(round);
            if (round % 50 == 0) std::cout << "kill rounds: " << round << " done" << std::endl;
        }
        proxy_.start();
        data().expectNoTemporaryFiles(proxy_.work.path(), tally_, options_.rounds + 1);
        proxy_.kill();
        for (int64_t of = 1; of <= std::min<int64_t>(options_.rounds, finishedAscensions); ++of) {
            if (!oldLogIntact(proxy_, of)) tally_.fail(options_.rounds, "old log " + std::to_string(of) + " lost");
            tally_.count(std::filesystem::exists(oldLogPath(proxy_, of) + ".bz2") ? "old logs compressed"
                                                                                  : "old logs left uncompressed");
        }
        std::cout << "Kill rounds: " << options_.rounds << ", a page " << pageTime_.count() << " ms, a compression "
                  << compressionTime_.count() << " ms\n";
        tally_.print(std::cout);
        return !tally_.failed();
    }

private:
    // How long a page and the compression of one old log take here, for the kills' timing.
    void calibrate() {
        plantOldLog(finishedAscensions);
        proxy_.start();
        const auto loggedIn = login();
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            page("/inventory.php?calibration=" + std::to_string(i), 0);
            pageTime_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) / 5;
        }
        const std::string done = "compression ok, removing file " + oldLogPath(proxy_, finishedAscensions);
        eventually([&] { return proxy_.output().find(done) != std::string::npos; }, 60s);
        compressionTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loggedIn);
        proxy_.kill();
    }

    void plantOldLog(int64_t of) const {
        std::ofstream(oldLogPath(proxy_, of), std::ios::binary) << incompressibleBytes(oldLogSize);
    }

    // Logs in as the character; gives when the login was answered.
    Clock::time_point login() {
        ProxyAnswer answer = proxy_.request("/login.php", "", hashLoginBody(character));
        sessionId_ = sessionIdOf(answer);
        if (answer.statusLine != "HTTP/1.1 302 " || sessionId_.empty())
            throw std::runtime_error("login failed: " + answer.statusLine + "\n" + answer.body.substr(0, 500));
        marks_.automated = "/login.php";  // automate.lua's login step
        return Clock::now();
    }

    // One page; its marks are the state's now.
    void page(const std::string& target, int round) {
        ProxyAnswer answer = proxy_.request(target, sessionId_);
        const std::string shown = "[printer " + target + " state=yes visits=";
        if (answer.statusLine != "HTTP/1.1 200 " || !answer.body.starts_with(shown)) {
            tally_.fail(round, "page " + target + " answered " + answer.statusLine + answer.body.substr(0, 200));
            return;
        }
        const std::string visits = answer.body.substr(shown.size(), answer.body.find(']') - shown.size());
        marks_ = {target, target, target, visits};
        answered_.push_back({target, Clock::now()});
        tally_.count("pages answered");
    }

    template <class Duration>
    Duration upTo(Duration most) {
        return Duration(std::uniform_int_distribution<int64_t>(0, most.count())(random_));
    }

    void runRound(int round) {
        if (round <= finishedAscensions) plantOldLog(round);
        proxy_.start();
        data().expectNoTemporaryFiles(proxy_.work.path(), tally_, round);
        const Clock::time_point loggedIn = login();
        answered_.clear();
        const auto moment = static_cast<Moment>(std::uniform_int_distribution<int>(0, 2)(random_));
        const int pages = std::uniform_int_distribution<int>(2, 5)(random_);
        const int killedAt = std::uniform_int_distribution<int>(0, pages - 1)(random_);
        std::optional<std::string> inFlight;
        for (int k = 0; k < pages && !inFlight; ++k) {
            // Pauses as a player's, long enough that earlier pages are over a second old at the kill.
            std::this_thread::sleep_for(upTo(800ms));
            const std::string target = "/inventory.php?page=" + std::to_string(++pageCount_);
            if (moment == Moment::duringPage && k == killedAt) {
                RawConnection browser(proxy_.port());
                browser.send(proxy_.requestBytes(target, sessionId_));
                std::this_thread::sleep_for(upTo(pageTime_ * 3 / 2));
                inFlight = target;
                killProxy(round);
                break;
            }
            page(target, round);
            if (moment == Moment::afterPage && k == killedAt) {
                std::this_thread::sleep_for(upTo(40ms));
                killProxy(round);
                break;
            }
        }
        if (moment == Moment::duringCompression) {
            std::this_thread::sleep_until(loggedIn + upTo(compressionTime_ * 13 / 10));
            killProxy(round);
        }
        checkAfterKill(round, inFlight);
        tally_.count(moment == Moment::duringPage  ? "kills timed for a page in flight"
                     : moment == Moment::afterPage ? "kills timed just after a page"
                                                   : "kills timed for the login's compression");
    }

    void killProxy(int round) {
        if (!proxy_.running()) tally_.fail(round, "the proxy ended by itself:\n" + proxy_.output());
        outputAtKill_ = proxy_.output();
        killedAt_ = Clock::now();
        proxy_.kill();
    }

    DataDirectory data() const { return {proxy_.data.path()}; }

    // Where the kill landed, by what it left unfinished.
    void countLanding(int round, const std::optional<std::string>& inFlight) {
        bool landed = false;
        auto landedIn = [&](bool there, const std::string& what) {
            if (!there) return;
            tally_.count("kills that landed " + what);
            landed = true;
        };
        const std::vector<std::string> temporary = data().temporaryFiles(proxy_.work.path());
        auto temporaryIn = [&](const std::string& directory) {
            return std::any_of(temporary.begin(), temporary.end(),
                               [&](const std::string& file) { return file.find(directory) != std::string::npos; });
        };
        landedIn(inFlight.has_value(), "during a page (its state saves)");
        landedIn(temporaryIn("/state/"), "inside a state file write (its temporary file left)");
        landedIn(!answered_.empty() && !data().hasPageLoad(character, ascension, answered_.back().target),
                 "during a page-load record (its row not yet stored)");
        const std::string log = oldLogPath(proxy_, std::min<int64_t>(round, finishedAscensions));
        const bool compressing = outputAtKill_.find("compressing " + log) != std::string::npos &&
                                 outputAtKill_.find("compression ok, removing file " + log) == std::string::npos;
        landedIn(compressing || temporaryIn("/logs/detailed/"), "during log compression");
        landedIn(temporaryIn("/logs/detailed/"), "while a compressed copy was checked (its temporary file left)");
        if (!landed) tally_.count("kills that landed with nothing in progress");
    }

    void checkAfterKill(int round, const std::optional<std::string>& inFlight) {
        countLanding(round, inFlight);
        const StateFiles states = data().expectReadable(tally_, round);

        const StringMap session = states.read.count("session-" + md5Hex(sessionId_) + ".state")
                                      ? states.read.at("session-" + md5Hex(sessionId_) + ".state")
                                      : StringMap{};
        if (valueOf(session, "character") != character ||
            valueOf(session, "ascension number") != std::to_string(ascension))
            tally_.fail(round, "the session's state file lost the session: " + printValue(session));
        Marks stored;
        for (const auto& [name, state] : states.read) {
            if (name == ascensionFile) {
                stored.processed = valueOf(state, "processed");
                stored.visits = valueOf(state, "visits");
            } else if (name.starts_with(dayFilePrefix)) {
                stored.intercepted = valueOf(state, "intercepted");
                stored.automated = valueOf(state, "automated");
            }
        }
        std::vector<Marks> allowed = {marks_};
        if (inFlight) {
            for (const Marks& saved : savesOf(marks_, *inFlight)) allowed.push_back(saved);
            marks_ = stored;  // the next round goes on from what the page in flight left
        }
        // A save writes the day's file and the ascension's one after the other, so a kill between
        // them leaves each with marks of another save.
        auto holdsAllowed = [&](auto part) {
            return std::any_of(allowed.begin(), allowed.end(), [&](const Marks& m) { return part(m) == part(stored); });
        };
        if (!holdsAllowed(dayPart) || !holdsAllowed(ascensionPart))
            tally_.fail(round, "the state files hold " + show(stored) + ", the last page answered " + show(allowed[0]));

        for (const AnsweredPage& answered : answered_) {
            if (killedAt_ - answered.at <= 1s) continue;
            tally_.count("pages answered more than a second before the kill");
            if (!data().hasPageLoad(character, ascension, answered.target))
                tally_.fail(round, "no pageloads row for " + answered.target);
        }
        for (int64_t of : {round - 1, round})
            if (of >= 1 && of <= finishedAscensions && !oldLogIntact(proxy_, of))
                tally_.fail(round, "old log " + std::to_string(of) + " lost");
    }

    KillOptions options_;
    std::mt19937& random_;
    ProxyUnderTest proxy_;
    Tally tally_;
    std::chrono::milliseconds pageTime_{0};
    std::chrono::milliseconds compressionTime_{0};
    std::string sessionId_;
    Marks marks_;
    int64_t pageCount_ = 0;
    std::vector<AnsweredPage> answered_;
    std::string outputAtKill_;
    Clock::time_point killedAt_;
};

}  // namespace

bool runKillRounds(const KillOptions& options, std::mt19937& random) { return KillRounds(options, random).run(); }

}  // namespace quelvane::longrun
