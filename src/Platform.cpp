// What depends on Linux: whole files written through a synced temporary file, files kept open
// for appending, reads of whole files, the heap given back after a large page, the platform name.
#include "Platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Threads.h"
#include "ZeV/Util.h"
#include "ZeV/Util/NoDestructor.h"

namespace quelvane {

namespace {

// Owns a file descriptor.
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
        if (::close(fd) != 0) raiseErrno("cannot close " + path);
    }

private:
    int fd_;
};

// The temporary files' names: the prefix, six letters or digits, the suffix.
// Literals, which nothing destroys at the exit, while detached threads may still write.
constexpr std::string_view tempPrefix = "temp-file";
constexpr std::string_view tempSuffix = ".tmp";

bool isTemporaryName(const std::string& name) {
    if (name.size() != tempPrefix.size() + 6 + tempSuffix.size() || !name.starts_with(tempPrefix) ||
        !name.ends_with(tempSuffix))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tempPrefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(tempSuffix.size()),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A file made here that goes again unless the work it was made for is done.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(std::string path) : path_(std::move(path)) {}
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    ~RemovedUnlessKept() {
        if (!kept_) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

std::string readAll(int fd, const std::string& path) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raiseErrno("cannot read " + path);
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            raiseErrno("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
}

FileIdentity identityOf(const struct stat& status) {
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
            static_cast<int64_t>(status.st_size),
            static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// A file that appendKeepingOpen keeps open, and the identity of what it opened.
struct KeptOpenFile {
    std::optional<FileDescriptor> fd;
    FileIdentity opened;
};

// Whether the file opened is still the one at `path`: a removal, a move elsewhere or another
// file renamed over it all change that. An open file's inode cannot be taken by another file.
bool stillAt(const KeptOpenFile& file, const std::string& path) {
    const std::optional<FileIdentity> now = fileIdentity(path);
    return now && now->device == file.opened.device && now->inode == file.opened.inode;
}

void openForAppending(KeptOpenFile& file, const std::string& path) {
    file.fd.reset();
    file.fd.emplace(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (file.fd->get() < 0) {
        file.fd.reset();
        raiseErrno("cannot open " + path);
    }
    struct stat status {};
    if (::fstat(file.fd->get(), &status) != 0) raiseErrno("fstat " + path);
    file.opened = identityOf(status);
}

struct SyncedTemp {
    std::string path;
    FileIdentity identity;
};

// A new file of a fresh temporary name in `dir` (empty or ending in "/"), created exclusively as
// mkstemps does, its path put in `path`: its descriptor, or -1 with errno set. Its mode is the one
// a plain write gets, 0666 less the umask (mkstemps gives 0600), since it becomes the target.
int createTemporaryFile(const std::string& dir, std::string& path) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir + std::string(tempPrefix);
        for (int i = 0; i < 6; ++i) path += letters[pick(random)];
        path += tempSuffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;  // errno is EEXIST
}

// A new temporary file in `directory` holding `bytes`, synced to disk and closed; gives its path
// and identity, which a rename keeps. A failure removes the file it made.
SyncedTemp writeSyncedTemp(const std::string& directory, const std::string& bytes) {
    std::string dir = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    std::string temp;
    FileDescriptor fd(createTemporaryFile(dir, temp));
    if (fd.get() < 0) raiseErrno("creating a temporary file in " + directory);
    RemovedUnlessKept made(temp);
    writeAll(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) raiseErrno("fsync " + temp);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) raiseErrno("fstat " + temp);
    fd.close(temp);
    made.keep();
    return {temp, identityOf(status)};
}

// Makes a new name in the directory as lasting as the file's own data.
void syncDirectory(const std::string& directory) {
    FileDescriptor fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) raiseErrno("cannot open " + directory);
    if (::fsync(fd.get()) != 0) raiseErrno("fsync " + directory);
    fd.close(directory);
}

// Trims the heap in each quiet second (one without a further call) of the ten after the last
// call: by then what the large request or page held is free, also what the threads that outlive
// its answer (the page-load record) held. Its thread ends after that, so an idle process holds
// none.
class HeapTrimmer {
public:
    void soon() {
        std::lock_guard lock(mutex_);
        last_ = std::chrono::steady_clock::now();
        if (running_) {
            called_.notify_one();
            return;
        }
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // no thread to spare now: the memory waits for the next large request
        }
    }

private:
    void run() {
        nameThisThread("heap trimmer");
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto seen = last_;
            if (called_.wait_for(lock, std::chrono::seconds(1), [&] { return last_ != seen; })) continue;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
            if (last_ == seen && std::chrono::steady_clock::now() - seen > std::chrono::seconds(10)) {
                running_ = false;
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable called_;
    std::chrono::steady_clock::time_point last_;
    bool running_ = false;
};

}  // namespace

const std::string& platformName() {
    static const NoDestructor<const std::string> name("linux");  // never destroyed: threads may ask at the exit
    return *name;
}

void platformMain(const std::function<void()>& mainAction) {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) raiseErrno("ignoring SIGPIPE");
    // A page's text is copied into and out of several interpreter states and freed again, all
    // within one request: kept in the heap, that memory is used again by the next page instead
    // of being mapped fresh, faulted in page by page and unmapped each time. Blocks of a page
    // far larger than the usual ones are mapped all the same, so that they go back at once;
    // what the heap keeps of a large page or request, trimHeapSoon gives back.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mainAction();
}

void trimHeapSoon() {
    // Never destroyed: a thread may ask while the process exits.
    static NoDestructor<HeapTrimmer> trimmer;
    trimmer->soon();
}

void platformLoadData() {}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return identityOf(status);
}

FileIdentity writeExactFileViaTemp(const std::string& target, const std::string& directory, const std::string& bytes) {
    const SyncedTemp written = writeSyncedTemp(directory, bytes);
    RemovedUnlessKept temp(written.path);
    if (std::rename(temp.path().c_str(), target.c_str()) != 0) raiseErrno("rename " + temp.path() + " to " + target);
    temp.keep();
    return written.identity;
}

size_t removeTemporaryFiles(const std::string& directory) {
    std::error_code missing;
    std::filesystem::directory_iterator entries(directory, missing);
    if (missing) return 0;
    size_t removed = 0;
    for (const std::filesystem::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (isTemporaryName(name) && entry.symlink_status().type() == std::filesystem::file_type::regular &&
            std::filesystem::remove(entry.path()))
            ++removed;
    }
    return removed;
}

bool writeNewFileViaTemp(const std::string& target, const std::string& directory, const std::string& bytes,
                         const std::function<bool(const std::string& tempPath)>& check) {
    RemovedUnlessKept temp(writeSyncedTemp(directory, bytes).path);
    if (!check(temp.path())) return false;
    if (::link(temp.path().c_str(), target.c_str()) != 0) raiseErrno("link " + temp.path() + " to " + target);
    if (::unlink(temp.path().c_str()) != 0) raiseErrno("cannot remove " + temp.path());
    temp.keep();  // gone already, by the name the target now holds
    syncDirectory(directory);
    return true;
}

std::optional<std::string> readFileIfExists(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        raiseErrno("cannot open " + path);
    }
    return readAll(fd.get(), path);
}

bool fileHolds(const std::string& path, std::string_view bytes) {
    // Without blocking, so that a FIFO at the path cannot hold the open.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) != bytes.size())
        return false;
    char buffer[65536];
    size_t done = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return done == bytes.size();
        const std::string_view chunk(buffer, static_cast<size_t>(n));
        if (done + chunk.size() > bytes.size() || bytes.substr(done, chunk.size()) != chunk) return false;
        done += chunk.size();
        if (chunk.size() < sizeof buffer) return done == bytes.size();  // a regular file reads short only at its end
    }
}

std::string readWholeFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) raiseErrno("cannot open " + path);
    return readAll(fd.get(), path);
}

void appendKeepingOpen(const std::string& path, const std::string& bytes) {
    // Never destroyed: the log writer may still append while the process exits.
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<std::map<std::string, KeptOpenFile>> files;
    std::lock_guard lock(*mutex);
    KeptOpenFile& file = (*files)[path];
    // The check names the file by the path as given, so a relative path follows a change of the
    // working directory too.
    if (!file.fd || !stillAt(file, path)) openForAppending(file, path);
    writeAll(file.fd->get(), bytes, path);
}

void appendToFile(const std::string& path, const std::string& bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) raiseErrno("cannot open " + path);
    writeAll(fd.get(), bytes, path);
    fd.close(path);
}

FileIdentity writeFileViaTemp(const std::string& target, const std::string& directory, const std::string& text) {
    return writeExactFileViaTemp(target, directory, text + "\n");
}

}  // namespace quelvane
