// Room for as many descriptors as a test of many connections at once holds itself.
#pragma once

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quelvane {

// Raises the test process's own descriptor limit to `wanted`, which its hard limit must allow.
inline void allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, wanted) << "the test needs " << wanted << " descriptors";
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

}  // namespace quelvane
