// Whole files read as bytes: the scripts and the game data files.
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Lua.h"

namespace quelvane {
namespace {

// Reads a whole file into a string through a descriptor that closes itself. Opening throws on
// failure, so a ReadableFile that exists holds an open descriptor, and its destructor closes it
// when readTextFile returns or throws.
class ReadableFile {
public:
    explicit ReadableFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string readTextFile(const std::string& path) {
    const ReadableFile file(path);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        // Zero bytes mean the end of the file, so an empty file gives ""; a short read just leads
        // to another.
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace quelvane
