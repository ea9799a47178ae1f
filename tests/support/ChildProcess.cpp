/*
 * Spawns a program with its standard output on a pipe, gathers what it prints in received_, and
 * kills and reaps it on destruction. The reading methods all go through readSome, which takes at
 * most one chunk per call, while their loops keep the deadline. Nothing is removed from received_:
 * readLine only moves lineStart_ forward, so line reads and whole-output reads can be mixed.
 * waitForExit resets pid_ once it has reaped the child, which tells the destructor not to signal
 * that number again.
 */
#include "support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/SpawnActions.h"

extern char** environ;

namespace quelvane {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the code from errno, so it must run before another call can overwrite it.
std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// The test's environment with the changes applied.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // Without a "=", find gives npos and the whole entry counts as the name.
        std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) env.push_back(std::move(text));
    }
    // Changed names were left out above, so {"A", "2"} replaces an inherited A=1 instead of adding
    // a second entry, and {"A", nullopt} leaves A out.
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The result points into `texts`, which must outlive it unchanged. The closing null is how
// posix_spawnp finds the end of an argument or environment list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// How a child is spawned, released when it goes.
class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    // A copy would destroy the same attributes twice.
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    // Group 0 means a new group whose id is the child's own pid, which is why the constructor can
    // take pid_ as group_.
    void ownProcessGroup() {
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes_, 0);
    }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH unset the text starts with ":", which yields an empty directory that the loop
    // skips.
    std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, const std::string& workingDirectory,
                           const EnvChanges& env, const Options& options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2");
    output_ = UniqueFd(fds[0]);
    // Local, so that the test's write end goes when the constructor ends; while it stayed open,
    // reading would never meet the end of the output.
    UniqueFd writeEnd(fds[1]);

    SpawnActions actions;
    UniqueFd childInput;
    if (options.input) {
        // A socket rather than a pipe, so that writing to a child that has gone fails without a
        // SIGPIPE.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw systemError("socketpair");
        input_ = UniqueFd(fds[0]);
        childInput = UniqueFd(fds[1]);
        actions.dup2(childInput.get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // File actions run in the order added, so the descriptors must be duplicated before everything
    // from 3 up is closed.
    actions.dup2(writeEnd.get(), STDOUT_FILENO);
    // Nothing else the test holds leaks into the child, whose descriptors a test may count.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    ::posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());

    // args and envTexts own the characters that argv and envp point to, so they have to last until
    // the spawn.
    std::vector<std::string> args = command;
    std::vector<std::string> envTexts = childEnvironment(env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(envTexts);
    SpawnAttributes attributes;
    if (options.ownGroup) attributes.ownProcessGroup();
    // posix_spawnp returns its error number rather than setting errno, hence no systemError here.
    if (int rc = ::posix_spawnp(&pid_, argv[0], actions.get(), attributes.get(), argv.data(), envp.data()); rc != 0) {
        pid_ = -1;
        throw std::system_error(rc, std::generic_category(), "spawn " + command.at(0));
    }
    if (options.ownGroup) group_ = pid_;
}

ChildProcess::~ChildProcess() {
    // The group's id stays taken while any of it lives, even once its head has been waited for.
    if (group_ > 0) ::kill(-group_, SIGKILL);
    // After waitForExit has reaped the child pid_ is -1, and kill would take -1 as every process
    // the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// True means the output is still open, not that bytes arrived: a timeout or an interrupted call
// also gives true, and the caller checks the deadline.
bool ChildProcess::readSome(Clock::time_point deadline) {
    if (outputClosed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{output_.get(), POLLIN, 0};
    // A deadline already past gives a negative count, which poll would take as no limit, so it is
    // raised to 0.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (ready < 0 && errno != EINTR) throw systemError("poll");
    if (ready <= 0) return true;  // nothing yet
    char buffer[4096];
    ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n < 0) throw systemError("read from child");
    // End of file is remembered, so later calls return false without polling again.
    if (n == 0) outputClosed_ = true;
    received_.append(buffer, static_cast<size_t>(n));
    return n > 0;
}

std::string ChildProcess::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Searches everything received each time, since a marker may be split between two reads or
    // have arrived during an earlier call.
    while (received_.find(marker) == std::string::npos) {
        if (Clock::now() >= deadline)
            throw std::runtime_error("no \"" + marker + "\" within the time limit; output: " + received_);
        if (!readSome(deadline))
            throw std::runtime_error("output closed before \"" + marker + "\"; output: " + received_);
    }
    return received_;
}

std::string ChildProcess::readToEnd(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The deadline is checked after each read too, so a child that keeps printing cannot hold the
    // loop past it.
    while (readSome(deadline))
        if (Clock::now() >= deadline)
            throw std::runtime_error("output still open after the time limit; output: " + received_);
    return received_;
}

std::string ChildProcess::readLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    size_t end;
    while ((end = received_.find('\n', lineStart_)) == std::string::npos) {
        if (Clock::now() >= deadline)
            throw std::runtime_error("no whole line within the time limit; output: " + received_.substr(lineStart_));
        if (!readSome(deadline))
            throw std::runtime_error("output closed before a whole line; output: " + received_.substr(lineStart_));
    }
    // With "ab\ncd" received and lineStart_ at 0, end is 2, the line is "ab" and lineStart_
    // becomes 3; "cd" then waits for its own line feed.
    std::string line = received_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return line;
}

std::string ChildProcess::outputSoFar() {
    // A deadline of now makes poll return at once; one call adds at most 4096 bytes, so more may
    // still be waiting in the pipe.
    readSome(Clock::now());
    return received_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child runs. Asking before the deadline check means even a zero
        // limit notices a child that has ended.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // This is the raw wait status, to be read with WIFEXITED, WEXITSTATUS and the like,
            // not the exit code itself.
            return status;
        }
        if (done < 0 && errno != EINTR) throw systemError("waitpid");
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::writeInput(const std::string& bytes) {
    // send may accept only part of the bytes, so the loop goes on from `sent`. It has no time
    // limit and blocks while the socket is full and the child does not read.
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(input_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw systemError("write to child");
        sent += static_cast<size_t>(n);
    }
}

}  // namespace quelvane
