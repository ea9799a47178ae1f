#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Platform.h"
#include "State.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file, or nothing when it does not exist; every other failure raises.
std::optional<std::string> readWholeFile(const std::string& path) {
    ReadOnlyFile file(path);
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

StringMap readStateFile(const std::string& name) {
    checkFileNameComponent(name);
    std::optional<std::string> text = readWholeFile(getFilePath("state", name));
    if (!text) {
        printLine("State file " + name + " does not already exist.");
        return {};
    }
    auto parsed = readPrefix<StringMap>(*text);
    if (!parsed || !(parsed->second.empty() || parsed->second == "\n"))
        throw std::runtime_error("readStateFile: state file " + printValue(name) + " does not hold one text map");
    return std::move(parsed->first);
}

void writeStateFile(const std::string& name, const StringMap& value) {
    checkFileNameComponent(name);
    writeFileViaTemp(getFilePath("state", name), getDirectory("state"), printValue(value));
}

}  // namespace quelvane
