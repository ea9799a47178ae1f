// An executable run as a child process of one test: its own working directory, environment
// changes on top of the test's, standard input from /dev/null unless the test writes it, standard
// output read by the test, standard error where the test's goes (so sanitizer reports stay
// visible), and no other descriptor of the test's. Killed when the test lets it go.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/UniqueFd.h"

namespace quelvane {

// Name to value; an absent value removes the name from the child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The program's path when it is installed: on PATH, or in the system directories that a PATH
// other than root's may lack.
std::optional<std::string> findProgram(const std::string& name);

class ChildProcess {
public:
    struct Options {
        bool input;     // standard input from the test (writeInput, closeInput)
        bool ownGroup;  // the head of a process group of its own, killed whole with the child
    };

    // `command`: the program (looked up in PATH unless it holds a "/") and its arguments.
    ChildProcess(const std::vector<std::string>& command, const std::string& workingDirectory, const EnvChanges& env,
                 const Options& options = {false, false});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Standard output from the start until it holds `marker`; a std::runtime_error (with the output
    // so far) when the child closes it first or `limit` passes.
    std::string readUntil(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Standard output from the start until the child closes it; a std::runtime_error when it has
    // not within `limit`.
    std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The next line of standard output after those readLine gave before, without its line feed; a
    // std::runtime_error when the child closes its output first or `limit` passes.
    std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Standard output read so far, without waiting.
    std::string outputSoFar();
    // The wait status once the child has ended, nothing when it still runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // With Options::input: bytes for the child's standard input, and its end.
    void writeInput(const std::string& bytes);
    void closeInput() { input_ = UniqueFd(); }

private:
    // Appends what arrives before `deadline`; false once the child has closed its output.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    pid_t group_ = -1;  // with Options::ownGroup
    UniqueFd input_;
    UniqueFd output_;
    std::string received_;
    size_t lineStart_ = 0;  // where the next line of readLine begins
    bool outputClosed_ = false;
};

}  // namespace quelvane
