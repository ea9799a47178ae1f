// One of the process's time limits (a member of timeLimits) changed for one test and put back
// afterwards.
#pragma once

#include <chrono>

#include "Limits.h"

namespace quelvane {

class ScopedLimit {
public:
    ScopedLimit(TimeLimits::Limit& limit, std::chrono::milliseconds value)
        : limit_(limit), old_(limit.exchange(value)) {}
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;
    ~ScopedLimit() { limit_ = old_; }

private:
    TimeLimits::Limit& limit_;
    std::chrono::milliseconds old_;
};

}  // namespace quelvane
