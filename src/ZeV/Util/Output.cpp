#include <cerrno>
#include <mutex>

#include <unistd.h>

#include "ZeV/Util.h"

namespace quelvane {

void printLine(const std::string& line) {
    static auto& mutex = *new std::mutex;  // never destroyed: detached threads print until the exit
    std::string text = cutForOutput(line);
    text += '\n';
    std::lock_guard lock(mutex);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report it
        done += static_cast<size_t>(n);
    }
}

}  // namespace quelvane
