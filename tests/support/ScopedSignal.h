// A signal's disposition set for one test and put back afterwards, since all tests of a run may
// share the process.
#pragma once

#include <csignal>

namespace quelvane {

class ScopedSignal {
public:
    ScopedSignal(int signal, void (*handler)(int)) : signal_(signal), old_(std::signal(signal, handler)) {}
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;
    ~ScopedSignal() { std::signal(signal_, old_); }

private:
    int signal_;
    void (*old_)(int);
};

}  // namespace quelvane
