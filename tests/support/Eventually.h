// Waiting, within a bound, for what a test checks, since a background thread or another process
// does it at a moment of its own.
#pragma once

#include <chrono>
#include <thread>

namespace quelvane {

// Waits until `done` holds, for at most `limit`; gives whether it did.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quelvane
