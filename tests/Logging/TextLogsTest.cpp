/*
 * Runs the text log writers against a real writer thread in a temporary directory and reads the
 * files back. A test calls the writers with the run's RefType, flushes the queue, and only then
 * looks at the files, since the lines are written later on the other thread. Time stamps and
 * durations differ from run to run, so helpers check their form and replace them with fixed marks
 * before the texts are compared. Both the working directory and standard output belong to the
 * whole process, so runs and captures must be properly nested.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Logging.h"
#include "Logging/TextLogs.h"
#include "support/Scoped.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A newline at the end adds no empty last line, and a last line without one is still returned, so
// the result cannot show whether the final newline was there.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Standard output (fd 1, where printLine writes) goes to a file until `text` is called.
class CapturedStdout {
public:
    // Keeps a duplicate of the real descriptor 1, the only way back to it once dup2 has replaced
    // it.
    explicit CapturedStdout(std::string file) : file_(std::move(file)), saved_(::dup(STDOUT_FILENO)) {
        // Text still buffered belongs to the old target; unflushed, it would end up in the capture
        // file.
        std::fflush(stdout);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    ~CapturedStdout() { restore(); }

    std::string text() {
        // Restoring first flushes what stdio still holds into the file, so the text read is
        // complete. Output after this call goes to the real standard output again.
        restore();
        return slurp(file_);
    }

private:
    void restore() {
        // Restoring happens once, whether through text() or the destructor. Without this a second
        // call would work on a descriptor already closed.
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string file_;
    int saved_;
};

// A log writer on its own queue, working in a fresh directory. The writer thread is never
// stopped (it loops for ever); it waits on its own empty queue once the test is done.
class LogWriterRun {
public:
    // The working directory changes in the initialiser list, before the thread below starts,
    // because the writers create their files relative to it.
    LogWriterRun() : cwd_(dir_.path()) {
        ref.logQueue = std::make_shared<LogQueue>();
        // The thread holds its own shared pointer to the queue, so the queue outlives this object
        // and the detached loop never waits on a destroyed one.
        std::thread(writelog, ref.logQueue).detach();
    }
    LogWriterRun(const LogWriterRun&) = delete;
    LogWriterRun& operator=(const LogWriterRun&) = delete;
    // Nothing may be written once the working directory is restored.
    ~LogWriterRun() { flush(); }

    // Waits until the writer has run every action queued so far.
    void flush() {
        // Shared with the queued action, so the promise stays alive until the writer is finished
        // with it, even if this function has already returned. Actions run in queue order, so this
        // one running means every earlier one has run.
        auto done = std::make_shared<std::promise<void>>();
        log_queue_action(ref, [done] { done->set_value(); });
        done->get_future().wait();
    }
    std::string read(const std::string& file) const { return slurp(dir_.file(file)); }
    std::vector<std::string> lines(const std::string& file) const { return linesOf(read(file)); }
    std::string path(const std::string& file) const { return dir_.file(file); }

    RefType ref;

private:
    // Declared before cwd_, and so destroyed after it: the process leaves the directory before it
    // is removed.
    TempDir dir_;
    ScopedCwd cwd_;
};

// Whether `text` matches `shape`, where '9' stands for a digit.
bool hasShape(std::string_view text, std::string_view shape) {
    // Equal lengths keep the index valid in both texts in the loop below.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    return true;
}

// "2011-06-01 09:05:07.25 UTC" and blanks: a fraction of one to six digits ending in a non-zero.
bool isPaddedStamp(std::string_view text) {
    // If there are only blanks, the search gives npos, adding 1 wraps to 0, and the empty text
    // fails the length test that follows.
    text = text.substr(0, text.find_last_not_of(' ') + 1);
    if (text.size() < 23 || !hasShape(text.substr(0, 19), "9999-99-99 99:99:99") || !text.ends_with(" UTC"))
        return false;
    // What lies between the 19 characters of date and time and the 4 of " UTC". In "2011-06-01
    // 09:05:07.25 UTC", 26 characters long, that is the 3 characters ".25". The sizes 2 to 7
    // allowed below are the point and one to six digits.
    const std::string_view fraction = text.substr(19, text.size() - 23);
    return fraction.empty() ||
           (fraction.size() >= 2 && fraction.size() <= 7 && fraction[0] == '.' &&
            hasShape(fraction.substr(1), std::string(fraction.size() - 1, '9')) && fraction.back() != '0');
}

// Each "[" + blanks + digits + "." + one digit + "ms" becomes "[Nms".
std::string maskDurations(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '[') {
            // If nothing but blanks follows the bracket, j is npos, the digits test below is
            // false, and the bracket is copied like any other character.
            const size_t j = line.find_first_not_of(' ', i + 1);
            const size_t digits = std::min(line.find_first_not_of("0123456789", j), line.size());
            // The length test before the last comparisons matters: compare throws if it starts
            // beyond the end of the text.
            if (digits > j && line.compare(digits, 1, ".") == 0 && digits + 1 < line.size() &&
                std::isdigit(static_cast<unsigned char>(line[digits + 1])) && line.compare(digits + 2, 2, "ms") == 0) {
                out += "[Nms";
                // Goes past the point, one digit and "ms". The rest is copied as it stands, so "[
                // 12.3ms load] /a" becomes "[Nms load] /a".
                i = digits + 4;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

// A log text with each debug time stamp replaced by "[T]" (checking that it is a stamp padded to
// 35 columns) and each duration by "N", so the rest can be compared exactly.
std::string normalised(const std::string& text) {
    std::string out;
    for (std::string line : linesOf(text)) {
        // A bracket, 35 columns of stamp, then "] " in columns 36 and 37, so the message starts at
        // 38. A line whose stamp has the wrong form keeps it and fails the later comparison;
        // second lines of a message have none and pass through.
        if (line.size() >= 38 && line[0] == '[' && line.compare(36, 2, "] ") == 0 && isPaddedStamp(line.substr(1, 35)))
            line = "[T] " + line.substr(38);
        out += maskDurations(line) + "\n";
    }
    return out;
}

// The words of a line split at blanks.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(LogLines, FormatsOfEachLog) {
    // A fraction of a quarter second and none at all: the stamp is followed by 9 or 12 blanks, so
    // that the message starts in the same column.
    const TimePoint quarter = TimePoint(sys_days{year{2011} / 6 / 1}.time_since_epoch() + 9h + 5min + 7s + 250ms);
    const TimePoint whole = TimePoint(sys_days{year{2011} / 6 / 1}.time_since_epoch() + 9h + 5min + 7s);
    // Numbers are rounded to one decimal and padded on the left, to 7 columns for intervals and 8
    // for Lua entries. The width is a minimum: 99.96 becomes "  100.0", while 123456.7 takes the 8
    // columns it needs in an interval line.
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {debugLogLine(quarter, "msg"), "[2011-06-01 09:05:07.25 UTC         ] msg"},
        {debugLogLine(whole, "msg"), "[2011-06-01 09:05:07 UTC            ] msg"},
        {debugLogLine(whole, "one\ntwo"), "[2011-06-01 09:05:07 UTC            ] one\ntwo"},
        {intervalTimingLine(0.04, "x"), "  [    0.0ms] x"},
        {intervalTimingLine(123456.7, "x"), "  [123456.7ms] x"},
        {intervalSummary("x", 99.96), "x [  100.0ms]"},
        {intervalSummary("x", 123456.7), "x [123456.7ms]"},
        {luaLogLine(12.34, "x"), "[    12.3ms] x"},
        {luaLogLine(0.0, ""), "[     0.0ms] "},
        {httpLogLine(123456.7, "/a"), "[123456.7ms load] /a"},
        {httpLogLine(1234567.8, "/a"), "[1234567.8ms load] /a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

// Calls each writer once or twice from one thread, so the full text of every file can be foretold.
// Several writers also leave a line in debug-log.txt, whose order shows the order of the queue.
TEST(TextLogs, EachWriterAppendsItsLinesInQueueOrder) {
    LogWriterRun run;
    const Uri page = *Uri::parseReference("http://127.0.0.1/main.php?x=1");
    Cell<std::optional<TimePoint>> fetchTime;

    log_debug_msg(run.ref, "first\nsecond line");
    logtime_url(run.ref, "request", page);
    std::vector<size_t> seen;
    // Runs on the writer thread between the lines queued before and after it. By then the debug
    // log has the two lines of the first message and the URL line, and the timing log has one,
    // hence {3, 1} below. It fills a local variable by reference, which may be read only after the
    // flush.
    log_queue_action(run.ref, [&] { seen = {run.lines("debug-log.txt").size(), run.lines("timing-log.txt").size()}; });
    // The timed action's own result is handed back, here and in log_retrieval, so timing can be
    // wrapped around a call without changing it.
    EXPECT_EQ(logtime_interval(run.ref, "loadstate", [] { return 42; }), 42);
    lua_log_line(run.ref, "quelvane_debug_print: hi", [] {});
    // With the clock read again after the flush, this brackets the time that log_retrieval stores
    // in the cell.
    const TimePoint beforeFetch = Clock::now();
    EXPECT_EQ(log_retrieval(run.ref, "/main.php", fetchTime, [] { return std::string("page"); }), "page");
    // The quote in the prefix checks the escaping: prefix and URI are joined and printed as one
    // quoted text. A URI without a prefix is written bare. The password pair must vanish from the
    // form parameters altogether.
    log_file_retrieval(run.ref, "proxy:\"", *Uri::parseReference("/a.php?q=x"),
                       FormParams{{"who", "me"}, {"password", "hunter2"}});
    log_file_retrieval(run.ref, page, std::nullopt);
    run.flush();

    EXPECT_EQ(seen, (std::vector<size_t>{3, 1}));
    ASSERT_TRUE(fetchTime.get());
    EXPECT_GE(*fetchTime.get(), beforeFetch);
    EXPECT_LE(*fetchTime.get(), Clock::now());
    EXPECT_EQ(normalised(run.read("debug-log.txt")),
              "[T] first\n"
              "second line\n"
              "[T] logtime url: http://127.0.0.1/main.php?x=1\n"
              "[T] logtime interval: loadstate [Nms]\n"
              "[T] lua-log: [Nms] quelvane_debug_print: hi\n"
              "[T] log-retrieval/start: /main.php\n"
              "[T] log-retrieval/done: [Nms load] /main.php\n"
              "[T] retrieve file: \"proxy:\\\"/a.php?q=x\"\n"
              "[T] retrieve file: http://127.0.0.1/main.php?x=1\n");
    EXPECT_EQ(normalised(run.read("timing-log.txt")), "request: http://127.0.0.1/main.php?x=1\n  [Nms] loadstate\n");
    EXPECT_EQ(normalised(run.read("lua-log.txt")), "[Nms] quelvane_debug_print: hi\n");
    EXPECT_EQ(normalised(run.read("http-log.txt")), "[Nms load] /main.php\n");
    EXPECT_EQ(run.read("files-downloaded.txt"),
              "\"proxy:\\\"/a.php?q=x\"  Just [(\"who\",\"me\")]\n"
              "http://127.0.0.1/main.php?x=1  Nothing\n");
    // Covers every file, because a secret kept out of one log could still reach another through
    // the debug line of the same call.
    for (const char* file :
         {"debug-log.txt", "timing-log.txt", "lua-log.txt", "http-log.txt", "files-downloaded.txt"}) {
        EXPECT_EQ(run.read(file).find("password"), std::string::npos) << file;
        EXPECT_EQ(run.read(file).find("hunter2"), std::string::npos) << file;
    }
}

// The URI writers leave out a password in the query.
TEST(TextLogs, UrisWithoutPasswords) {
    LogWriterRun run;
    // Unlike a form field, a password in a query keeps its name and loses only its value, so the
    // logged URI ends in "password=".
    const Uri login = *Uri::parseReference("/login.php?loginname=me&password=hunter2");
    logtime_url(run.ref, "request", login);
    log_file_retrieval(run.ref, login, FormParams{{"text", "t"}});
    run.flush();
    EXPECT_EQ(normalised(run.read("timing-log.txt")), "request: /login.php?loginname=me&password=\n");
    EXPECT_EQ(run.read("files-downloaded.txt"), "/login.php?loginname=me&password=  Just [(\"text\",\"t\")]\n");
    for (const char* file : {"debug-log.txt", "timing-log.txt", "files-downloaded.txt"})
        EXPECT_EQ(run.read(file).find("hunter2"), std::string::npos) << file;
}

// Whatever a writer is given, each of its lines holds at most 64 KiB and then the line's length.
TEST(TextLogs, EveryLogCutsALineAt64KiB) {
    // Well above the 65,536 bytes a line may hold, and passed to each writer as the part of the
    // line it takes freely.
    const std::string text(100'000, 'z');
    Cell<std::optional<TimePoint>> fetchTime;
    const std::vector<std::pair<std::string, std::function<void(const RefType&)>>> cases = {
        {"debug-log.txt", [&](const RefType& ref) { log_debug_msg(ref, text); }},
        {"timing-log.txt", [&](const RefType& ref) { logtime_url(ref, text, *Uri::parseReference("/main.php")); }},
        {"lua-log.txt", [&](const RefType& ref) { lua_log_line(ref, text, [] {}); }},
        {"http-log.txt", [&](const RefType& ref) { log_retrieval(ref, text, fetchTime, [] { return 1; }); }},
        {"files-downloaded.txt",
         [&](const RefType& ref) { log_file_retrieval(ref, text, *Uri::parseReference("/x"), std::nullopt); }},
    };
    for (const auto& [file, write] : cases) {
        SCOPED_TRACE(file);
        LogWriterRun run;
        write(run.ref);
        run.flush();
        const std::vector<std::string> lines = run.lines(file);
        ASSERT_EQ(lines.size(), 1u);
        // What follows the first 64 KiB. The line was 100,000 bytes plus a short prefix or suffix,
        // so its length has six digits starting with 100, and the mark is 5 + 6 + 7 = 18
        // characters. The min keeps substr from throwing when a line came out too short.
        const std::string cut = lines[0].substr(std::min<size_t>(lines[0].size(), 64 * 1024));
        EXPECT_TRUE(cut.starts_with("... [100") && cut.ends_with(" bytes]") && cut.size() == 18) << cut;
        // A call can write to other logs besides its own, and those lines must be cut as well.
        for (const char* log : {"debug-log.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"})
            for (const std::string& line : run.lines(log)) EXPECT_LE(line.size(), 64u * 1024 + 18) << log;
    }
}

// Lines of different threads may mix in any way, but each thread's own lines must keep their
// order. Four threads with 50 rounds give 400 lines in the debug log, two a round, and 200 in the
// Lua log.
TEST(TextLogs, LinesOfConcurrentWritersKeepEachWritersOrder) {
    LogWriterRun run;
    constexpr int writers = 4;
    constexpr int perWriter = 50;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&run, w] {
            for (int n = 0; n < perWriter; ++n) {
                const std::string label = std::to_string(w) + " " + std::to_string(n);
                log_debug_msg(run.ref, "plain " + label);
                lua_log_line(run.ref, label, [] {});
            }
        });
    // All threads have queued everything before the flush adds its action; otherwise the flush
    // could return with lines still to come.
    for (auto& t : threads) t.join();
    run.flush();

    // Per writer, in the debug log: its plain line, then the debug line of its lua-log entry,
    // for each number in turn; in lua-log.txt its entries in turn.
    std::vector<int> nextDebug(writers, 0);
    const auto debugLines = linesOf(normalised(run.read("debug-log.txt")));
    ASSERT_EQ(debugLines.size(), size_t{2 * writers * perWriter});
    for (const auto& line : debugLines) {
        const auto words = wordsOf(line);
        // After masking, a plain line reads "[T] plain 2 17" and a Lua entry "[T] lua-log: [Nms] 2
        // 17". In both the last two words are the writer and its number.
        const bool plain = words.size() == 4 && words[0] == "[T]" && words[1] == "plain";
        const bool luaEntry = words.size() == 5 && words[0] == "[T]" && words[1] == "lua-log:" && words[2] == "[Nms]";
        ASSERT_TRUE(plain || luaEntry) << line;
        const int w = std::stoi(words[words.size() - 2]);
        // Counts the lines seen of this writer. Even steps must be plain lines and odd ones Lua
        // entries, with the number being half the step: step 5 is the Lua entry of number 2.
        const int step = nextDebug.at(w)++;
        EXPECT_EQ(plain, step % 2 == 0) << line;
        EXPECT_EQ(words.back(), std::to_string(step / 2)) << line;
    }
    std::vector<int> nextLua(writers, 0);
    const auto luaLines = linesOf(normalised(run.read("lua-log.txt")));
    ASSERT_EQ(luaLines.size(), size_t{writers * perWriter});
    for (const auto& line : luaLines) {
        const auto words = wordsOf(line);
        ASSERT_EQ(words.size(), 3u) << line;
        EXPECT_EQ(words[0], "[Nms]");
        EXPECT_EQ(words[2], std::to_string(nextLua.at(std::stoi(words[1]))++)) << line;
    }
}

// One writer call whose line goes to `file`; its failure is printed after `errorPrefix`.
struct FailingWriteCase {
    std::string file;
    std::string errorPrefix;
    // Queues the write; the failure shows only later, on the writer thread, and never as an
    // exception here.
    std::function<void(const RefType&)> write;
};

// A failed write must cost only its own line. The debug and Lua writers report under their own
// names; for the other logs the report comes from the writer loop.
TEST(TextLogs, AFailingWriteIsPrintedAndLaterLinesStillLand) {
    Cell<std::optional<TimePoint>> fetchTime;
    const std::vector<FailingWriteCase> cases = {
        {"debug-log.txt", "log_debug_msg error:", [](const RefType& ref) { log_debug_msg(ref, "lost"); }},
        {"lua-log.txt", "lua_log_line error:", [](const RefType& ref) { lua_log_line(ref, "lost", [] {}); }},
        {"timing-log.txt", "writelog error: ",
         [](const RefType& ref) { logtime_url(ref, "request", *Uri::parseReference("/main.php")); }},
        {"http-log.txt",
         "writelog error: ", [&](const RefType& ref) { log_retrieval(ref, "/main.php", fetchTime, [] { return 1; }); }},
        {"files-downloaded.txt", "writelog error: ",
         [](const RefType& ref) { log_file_retrieval(ref, "proxy:", *Uri::parseReference("/x"), std::nullopt); }},
    };
    // Two different moments of failure: a directory cannot be opened for writing at all, while
    // /dev/full opens normally and then refuses the data.
    for (bool fullDevice : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file + (fullDevice ? " on a full device" : " as a directory"));
            LogWriterRun run;
            if (fullDevice)
                fs::create_symlink("/dev/full", run.path(c.file));
            else
                fs::create_directory(run.path(c.file));
            // Starts before the write is queued, since the message may be printed at any moment
            // after that. It is declared after the run, so standard output is restored before the
            // directory holding its file goes.
            CapturedStdout out(run.path("stdout"));
            c.write(run.ref);
            run.flush();
            const auto printed = linesOf(out.text());
            // One line only, although some of these calls also write to the debug log: that other
            // write must succeed without a message.
            ASSERT_EQ(printed.size(), 1u);
            EXPECT_EQ(printed[0].rfind(c.errorPrefix, 0), 0u) << printed[0];
            EXPECT_NE(printed[0].find(c.file), std::string::npos) << printed[0];

            log_debug_msg(run.ref, "after");
            lua_log_line(run.ref, "after", [] {});
            // Also proves that the writer thread survived, because a dead one would never complete
            // this flush.
            run.flush();
            // The log under test is still broken, so the later line is looked for in another one.
            const std::string landed = c.file == "debug-log.txt" ? "lua-log.txt" : "debug-log.txt";
            EXPECT_NE(run.read(landed).find("after"), std::string::npos);
        }
    }
}

TEST(TextLogs, ARemovedDebugLogIsCreatedAgain) {
    LogWriterRun run;
    log_debug_msg(run.ref, "one");
    // Puts the first line on disk before the file is removed. Without it both lines could be
    // written after the removal, and the test would show nothing.
    run.flush();
    fs::remove(run.path("debug-log.txt"));
    log_debug_msg(run.ref, "two");
    run.flush();
    EXPECT_EQ(normalised(run.read("debug-log.txt")), "[T] two\n");
}

// The logs stay open, yet the line after a move elsewhere or a replacement goes to the file at
// the path at once, and the moved file gets no more lines.
TEST(TextLogs, ALogReplacedOrMovedAwayTakesNoMoreLines) {
    struct Case {
        std::string change;
        std::function<void(const std::string&)> apply;
        std::string expected;
        std::string expectedAside;  // what the file moved or replaced holds afterwards
    };
    const std::vector<Case> cases = {
        {"replaced",
         [](const std::string& log) {
             // A second name for the old file, which the rename below would otherwise leave
             // without one. Through it the test can see that the old file received no more lines.
             fs::create_hard_link(log, log + ".aside");
             // The replacement already has a line, so the expected text also shows that the writer
             // appends to a file it finds and does not empty it.
             std::ofstream(log + ".new") << "kept\n";
             fs::rename(log + ".new", log);
         },
         "kept\n[T] two\n", "[T] one\n"},
        {"moved away", [](const std::string& log) { fs::rename(log, log + ".aside"); }, "[T] two\n", "[T] one\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        LogWriterRun run;
        log_debug_msg(run.ref, "one");
        run.flush();
        c.apply(run.path("debug-log.txt"));
        log_debug_msg(run.ref, "two");
        run.flush();
        EXPECT_EQ(normalised(run.read("debug-log.txt")), c.expected);
        EXPECT_EQ(normalised(run.read("debug-log.txt.aside")), c.expectedAside);
    }
}

// A type of its own, so the tests below show that the action's very exception comes through and
// not some other runtime_error.
struct FetchFailed : std::runtime_error {
    FetchFailed() : std::runtime_error("fetch failed") {}
};

TEST(TextLogs, ATimedActionThatRaisesWritesNoLine) {
    LogWriterRun run;
    // An hour back, so that any update of the cell by the failed fetch would be plain to see.
    const TimePoint earlier = Clock::now() - 1h;
    Cell<std::optional<TimePoint>> fetchTime(earlier);
    const auto fail = []() -> int { throw FetchFailed(); };

    EXPECT_THROW(log_retrieval(run.ref, "/main.php", fetchTime, fail), FetchFailed);
    EXPECT_THROW(logtime_interval(run.ref, "loadstate", fail), FetchFailed);
    EXPECT_THROW(lua_log_line(run.ref, "submit_page", fail), FetchFailed);
    // Missing lines prove something only once the queue has been worked off.
    run.flush();

    EXPECT_EQ(fetchTime.get(), earlier);
    // The start line is queued before the action runs and therefore stays; the line that would
    // carry the duration is never written.
    EXPECT_EQ(normalised(run.read("debug-log.txt")), "[T] log-retrieval/start: /main.php\n");
    // The files do not even exist, since a log is created only by its first line.
    for (const char* file : {"http-log.txt", "timing-log.txt", "lua-log.txt"}) EXPECT_FALSE(fs::exists(run.path(file)));
}

}  // namespace
}  // namespace quelvane
