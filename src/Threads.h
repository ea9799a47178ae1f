// The process's threads: the names they carry, and the pool that runs short background tasks.
//
// A task of the pool starts at once, on a thread of the pool that is free or else on a new one,
// so that no task ever waits for another; a thread that has had nothing to do for a while ends,
// so an idle process holds none of them.
#pragma once

#include <chrono>
#include <functional>

namespace quelvane {

// Names the calling thread as the system shows it (/proc, top -H); at most 15 bytes. A thread
// starts with the name of the thread that started it.
void nameThisThread(const char* name);

// Runs `task` beside the caller, which never waits for it. The task catches its own failures: one
// that escapes ends the process, as it would from a thread of the task's own. When no thread is
// free and none can be started, std::system_error is raised and the task does not run.
void startTask(std::function<void()> task);

// How long a thread of the pool waits for its next task before it ends.
inline constexpr std::chrono::seconds taskThreadKeepalive{10};

// The name of the pool's threads.
inline constexpr const char* taskThreadName = "task";

}  // namespace quelvane
