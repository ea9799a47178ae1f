#include <map>
#include <mutex>
#include <stdexcept>

#include "Platform.h"
#include "State.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

// What this process last wrote into each state file, and the file's identity then. A store
// writes the same statesets several times per page, mostly unchanged: a write of the text a file
// still holds is left out, which spares its fsync. A file changed, replaced or removed by anyone
// else since has another identity (or none) and is written again.
class WrittenFiles {
public:
    bool stillHolds(const std::string& path, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        auto found = files_.find(path);
        return found != files_.end() && found->second.bytes == bytes && fileIdentity(path) == found->second.identity;
    }

    void wrote(const std::string& path, std::string bytes, FileIdentity identity) {
        std::lock_guard lock(mutex_);
        if (files_.size() >= maxFiles && !files_.contains(path)) files_.clear();  // a long run's old sessions
        files_.insert_or_assign(path, Written{std::move(bytes), identity});
    }

private:
    static constexpr size_t maxFiles = 256;
    struct Written {
        std::string bytes;
        FileIdentity identity;
    };
    std::mutex mutex_;
    std::map<std::string, Written> files_;
};

// Never destroyed: the page and chat workers may still store state while the process exits.
WrittenFiles& writtenFiles() {
    static WrittenFiles& files = *new WrittenFiles;
    return files;
}

}  // namespace

StringMap readStateFile(const std::string& name) {
    checkFileNameComponent(name);
    std::optional<std::string> text = readFileIfExists(getFilePath("state", name));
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
    const std::string path = getFilePath("state", name);
    const std::string text = printValue(value);
    if (writtenFiles().stillHolds(path, text)) return;
    writtenFiles().wrote(path, text, writeFileViaTemp(path, getDirectory("state"), text));
}

}  // namespace quelvane
