// What a running process costs besides time: its peak resident memory, the system calls it
// makes while a piece of work runs, counted by strace, and the instructions it runs, counted by
// callgrind.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quelvane {

// VmHWM of /proc/PID/status, in kilobytes.
long peakRssKb(pid_t pid);

// System call name to the number of calls that every thread of `pid` made while `work` ran;
// nothing when strace is not installed or cannot attach. Waits `settle` after the work, so
// that the tasks it left running beside it are counted too.
std::optional<std::map<std::string, long>> countSyscalls(pid_t pid, const std::function<void()>& work,
                                                         std::chrono::milliseconds settle);

// A process run under callgrind, whose instruction counts (every thread together) are zeroed
// and dumped while it runs. Needs valgrind (apt-get install valgrind).
class InstructionCounter {
public:
    // Where the dumps go, emptied by the constructor; callgrind_annotate reads them.
    static std::string directory();
    InstructionCounter();

    // The command line in front of the process's own.
    std::vector<std::string> wrapper() const;
    void zero(pid_t pid) const;
    struct Dump {
        long long instructions;  // since the last zero
        long long inHandler;     // of those, within the page handler (handlereq)
        std::string file;
    };
    Dump dump(pid_t pid);

private:
    void control(const std::string& option, pid_t pid) const;

    std::string valgrind_;
    std::string control_;
    std::string annotate_;
    int dumps_ = 0;
};

}  // namespace quelvane
