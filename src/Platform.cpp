#include "Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quelvane {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns a file descriptor for the length of one write.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    void close(const std::string& path) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwErrno("close " + path);
    }

private:
    int fd_;
};

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + path);
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

const std::string& platformName() {
    static const std::string name = "linux";
    return name;
}

void platformMain(const std::function<void()>& mainAction) {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) throwErrno("ignoring SIGPIPE");
    mainAction();
}

void platformLoadData() {}

void writeExactFileViaTemp(const std::string& target, const std::string& directory, const std::string& bytes) {
    std::string dir = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    std::string temp = dir + "temp-fileXXXXXX.tmp";
    // mkstemps creates the file exclusively with mode 0600.
    FileDescriptor fd(::mkstemps(temp.data(), 4));
    if (fd.get() < 0) throwErrno("creating a temporary file in " + directory);
    writeAll(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) throwErrno("fsync " + temp);
    fd.close(temp);
    if (std::rename(temp.c_str(), target.c_str()) != 0) throwErrno("rename " + temp + " to " + target);
}

void writeFileViaTemp(const std::string& target, const std::string& directory, const std::string& text) {
    writeExactFileViaTemp(target, directory, text + "\n");
}

}  // namespace quelvane
