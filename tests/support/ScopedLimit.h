// A limit of the code (a time limit with a setter, such as setServerSilenceLimit) changed for
// one test and put back afterwards.
#pragma once

#include <chrono>

namespace quelvane {

class ScopedLimit {
public:
    using Getter = std::chrono::milliseconds (*)();
    using Setter = void (*)(std::chrono::milliseconds);

    ScopedLimit(Getter get, Setter set, std::chrono::milliseconds value) : set_(set), old_(get()) { set(value); }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;
    ~ScopedLimit() { set_(old_); }

private:
    Setter set_;
    std::chrono::milliseconds old_;
};

}  // namespace quelvane
