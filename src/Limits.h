// The time limits of the proxy's waits, gathered in one place so that every module reads them
// alike and a test or harness can shorten any of them.
#pragma once

#include <atomic>
#include <chrono>

namespace quelvane {

// Each limit is read by the threads that wait by it, so each is an atomic; a change holds for the
// waits that start after it.
struct TimeLimits {
    using Limit = std::atomic<std::chrono::milliseconds>;

    // How long a reader waits for the next byte from the game server once a request has been
    // written.
    Limit serverSilence{std::chrono::seconds(120)};
    // How long the game server's answer may take from the request's writing; it also bounds a
    // page fetch with all its redirects, and each group of reads that shares a deadline.
    Limit serverAnswer{std::chrono::seconds(300)};
    // How long opening a game-server connection may take, TLS handshake included, per attempt.
    Limit serverConnect{std::chrono::seconds(10)};
    // How long a reader waits for the next byte from a browser before its request is complete.
    Limit browserIdle{std::chrono::seconds(60)};
    // How long a browser's request may take from its first byte.
    Limit browserRequest{std::chrono::seconds(60)};
    // How long a download may wait for its connection and for each byte of the answer, so one
    // silent data server cannot stall the data update.
    Limit download{std::chrono::seconds(30)};
    // How long a session entry may stay unused before it is dropped.
    Limit sessionIdle{std::chrono::minutes(10)};
    // How long a request for a new session waits while every session entry is in use.
    Limit sessionWait{std::chrono::seconds(60)};
    // How long a request waits for room for its body, its own time limit standing still meanwhile.
    Limit bodyRoomWait{std::chrono::seconds(60)};
    // The pause before each piece of an old log compressed and each piece checked, so that a pass
    // never holds a core for long.
    Limit compressionPause{std::chrono::milliseconds(100)};
};

// The limits of the process; constant-initialized and trivially destroyed, so any thread may read
// them at any time, the exit included.
inline constinit TimeLimits timeLimits;

}  // namespace quelvane
