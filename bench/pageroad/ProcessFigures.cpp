/*
 * Measures another process from outside, by reading /proc and by driving strace and callgrind as
 * child processes. Both tools leave a text file that is parsed here, and statusField serves /proc
 * files and callgrind dumps alike, since both use "Name: value" lines. Counting instructions takes
 * a fixed order: construct the counter, start the process behind wrapper(), then call zero and
 * dump with its pid.
 */
#include "ProcessFigures.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Anchors.h"
#include "support/ChildProcess.h"
#include "support/PageRoadSupport.h"
#include "support/Scoped.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

// The value of a "Name:" line of a /proc status file (or of a callgrind dump).
std::optional<std::string> statusField(const std::filesystem::path& file, const std::string& name) {
    // A file that cannot be opened gives nothing, just as a missing field does. The blanks after
    // the colon stay in the value; the callers' std::stol and std::stoll skip them.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    return std::nullopt;
}

// Whether `tracer` traces every thread of `pid`.
bool tracesEveryThread(pid_t pid, pid_t tracer) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        const std::optional<std::string> tracerPid = statusField(task.path() / "status", "TracerPid");
        // A thread that ended after the listing has no status left to read and counts as untraced,
        // so the caller has to ask again.
        if (!tracerPid || std::stol(*tracerPid) != tracer) return false;
    }
    // When the task directory cannot be opened the loop runs zero times, and only the error code
    // keeps that from passing as fully traced.
    return !ignored;
}

// The table of `strace -c`: a line per system call, "% time, seconds, usecs/call, calls,
// [errors,] syscall", between two rulers, then the total.
std::map<std::string, long> readSummary(const std::string& text) {
    std::map<std::string, long> calls;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // The count is the fourth word whether or not the errors column is filled: "60.00 0.0012
        // 12 100 7 read" gives read = 100. Rulers and the heading fail the digit test.
        if (words.size() < 5 || words.back() == "total" || !std::isdigit(static_cast<unsigned char>(words[3][0])))
            continue;
        calls[words.back()] = std::stol(words[3]);
    }
    return calls;
}

}  // namespace

long peakRssKb(pid_t pid) {
    const std::optional<std::string> hwm = statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
    if (!hwm) throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
    // std::stol stops at the unit, so "  5120 kB" gives 5120.
    return std::stol(*hwm);
}

std::optional<std::map<std::string, long>> countSyscalls(pid_t pid, const std::function<void()>& work,
                                                         std::chrono::milliseconds settle) {
    const std::optional<std::string> strace = findProgram("strace");
    if (!strace) return std::nullopt;
    TempDir dir;
    const std::string summary = dir.file("summary.txt");
    ChildProcess tracer({*strace, "-qq", "-f", "-c", "-o", summary, "-p", std::to_string(pid)}, dir.path(), {});
    // Calls made before strace holds every thread would go uncounted, so the work starts only
    // after that. On this early return `work` has not run at all.
    if (!eventually([&] { return tracesEveryThread(pid, tracer.pid()); }) ||
        tracer.waitForExit(std::chrono::milliseconds(0)))
        return std::nullopt;
    work();
    std::this_thread::sleep_for(settle);
    ::kill(tracer.pid(), SIGINT);  // strace detaches and writes its table
    // The table is complete only once strace has exited, so the summary must not be read earlier.
    if (!tracer.waitForExit(std::chrono::seconds(30))) throw std::runtime_error("strace did not stop");
    return readSummary(slurp(summary));
}

std::string InstructionCounter::directory() { return QUELVANE_BINARY_DIR "/callgrind"; }

InstructionCounter::InstructionCounter() {
    const std::optional<std::string> valgrind = findProgram("valgrind"), control = findProgram("callgrind_control"),
                                     annotate = findProgram("callgrind_annotate");
    if (!valgrind || !control || !annotate)
        throw std::runtime_error("counting instructions needs valgrind: apt-get install valgrind");
    valgrind_ = *valgrind;
    control_ = *control;
    annotate_ = *annotate;
    // Dump numbers start at 1 for each counter, so a file left by an earlier run could otherwise
    // be taken for a new one. The check above comes first, so missing tools leave old dumps in
    // place.
    std::filesystem::remove_all(directory());
    std::filesystem::create_directories(directory());
}

std::vector<std::string> InstructionCounter::wrapper() const {
    // Valgrind replaces %p with the process id, which dump() relies on to find the file.
    return {valgrind_, "--tool=callgrind", "--log-file=" + directory() + "/valgrind.log",
            "--callgrind-out-file=" + directory() + "/callgrind.out.%p"};
}

namespace {

// What the command printed, its errors included, once it has ended well.
std::string outputOf(const std::vector<std::string>& command) {
    TempDir dir;
    std::string line;
    for (const std::string& word : command) line += "'" + word + "' ";
    ChildProcess process({"/bin/sh", "-c", line + "2>&1"}, dir.path(), {});
    std::string output = process.readToEnd(std::chrono::minutes(5));
    const std::optional<int> status = process.waitForExit(std::chrono::minutes(1));
    if (!status || *status != 0) throw std::runtime_error(line + "failed: " + output);
    return output;
}

}  // namespace

void InstructionCounter::control(const std::string& option, pid_t pid) const {
    (void)outputOf({control_, option, std::to_string(pid)});
}

void InstructionCounter::zero(pid_t pid) const { control("--zero", pid); }

InstructionCounter::Dump InstructionCounter::dump(pid_t pid) {
    control("--dump", pid);
    // Callgrind numbers the requested dumps of a process from 1, and dumps_ mirrors that. The
    // names agree only while one counter serves one process and requests all its dumps.
    Dump dump{0, 0, directory() + "/callgrind.out." + std::to_string(pid) + "." + std::to_string(++dumps_)};
    const std::optional<std::string> totals = statusField(dump.file, "totals");
    if (!totals) throw std::runtime_error("no totals in " + dump.file);
    dump.instructions = std::stoll(*totals);
    // callgrind_annotate's line "1,234,567 (12.34%)  ???:quelvane::handlereq(...) [...]".
    std::istringstream annotated(outputOf({annotate_, "--inclusive=yes", dump.file}));
    for (std::string line; std::getline(annotated, line);) {
        if (line.find(":quelvane::handlereq(") == std::string::npos) continue;
        // std::stoll would stop at the first comma and read "1,234,567" as 1. Without a matching
        // line inHandler stays 0.
        std::erase(line, ',');
        dump.inHandler = std::stoll(line);
        break;
    }
    return dump;
}

}  // namespace quelvane
