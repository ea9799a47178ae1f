// What a running process costs besides time: its peak resident memory, and the system calls it
// makes while a piece of work runs, counted by strace.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace quelvane {

// VmHWM of /proc/PID/status, in kilobytes.
long peakRssKb(pid_t pid);

// System call name to the number of calls that every thread of `pid` made while `work` ran;
// nothing when strace is not installed or cannot attach. Waits `settle` after the work, so
// that the tasks it left running beside it are counted too.
std::optional<std::map<std::string, long>> countSyscalls(pid_t pid, const std::function<void()>& work,
                                                         std::chrono::milliseconds settle);

}  // namespace quelvane
