// A file descriptor of a test's own, closed when it goes.
#pragma once

#include <unistd.h>

namespace quelvane {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the new one replaces it. The check above
            // keeps self-assignment from closing the descriptor and then keeping its number.
            close();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        // With -1 left behind, the destructor closes nothing; closing is now up to the caller.
        fd_ = -1;
        return fd;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd_;
};

}  // namespace quelvane
