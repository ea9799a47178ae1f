#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Platform.h"
#include "State.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

namespace {

using Bytes = std::shared_ptr<const std::string>;

// What this process last read from or wrote to each state file: the file's bytes then, the
// stateset they hold, and its printed bytes once known. A page reads and writes the same
// statesets several times, mostly unchanged: a file that still holds those bytes is not parsed
// again, and the same stateset is not printed again. Whether a file still holds them is always
// asked of the file itself, so a file changed by anyone else is read anew.
class KeptStatesets {
public:
    std::optional<Stateset> parsedFrom(const std::string& path, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        auto found = files_.find(path);
        if (found == files_.end() || *found->second.onDisk != bytes) return std::nullopt;
        return found->second.stateset;
    }

    Bytes printedOf(const std::string& path, const Stateset& stateset) {
        std::lock_guard lock(mutex_);
        auto found = files_.find(path);
        if (found == files_.end() || !found->second.stateset.sameAs(stateset)) return nullptr;
        return found->second.printed;
    }

    void keep(const std::string& path, Bytes onDisk, Stateset stateset, Bytes printed) {
        std::lock_guard lock(mutex_);
        if (files_.size() >= maxFiles && !files_.contains(path)) files_.clear();  // a long run's old sessions
        files_.insert_or_assign(path, Kept{std::move(onDisk), std::move(stateset), std::move(printed)});
    }

private:
    static constexpr size_t maxFiles = 256;
    struct Kept {
        Bytes onDisk;
        Stateset stateset;
        Bytes printed;  // none until the stateset is printed
    };
    std::mutex mutex_;
    std::map<std::string, Kept> files_;
};

// Never destroyed: the page and chat workers may still use state files while the process exits.
KeptStatesets& keptStatesets() {
    static KeptStatesets& kept = *new KeptStatesets;
    return kept;
}

}  // namespace

Stateset readStateFile(const std::string& name) {
    checkFileNameComponent(name);
    const std::string path = filePathOf("state", name);
    std::optional<std::string> text = readFileIfExists(path);
    if (!text) {
        getDirectory("state");  // made when missing, as for every state file
        printLine("State file " + name + " does not already exist.");
        return {};
    }
    if (std::optional<Stateset> kept = keptStatesets().parsedFrom(path, *text)) return *kept;
    auto parsed = readPrefix<StringMap>(*text);
    if (!parsed || !(parsed->second.empty() || parsed->second == "\n"))
        throw std::runtime_error("readStateFile: state file " + printValue(name) + " does not hold one text map");
    Stateset stateset(std::move(parsed->first));
    keptStatesets().keep(path, std::make_shared<const std::string>(std::move(*text)), stateset, nullptr);
    return stateset;
}

void writeStateFile(const std::string& name, const Stateset& value) {
    checkFileNameComponent(name);
    const std::string path = filePathOf("state", name);
    Bytes bytes = keptStatesets().printedOf(path, value);
    if (!bytes) bytes = std::make_shared<const std::string>(printValue(value) + "\n");
    // A store writes the same statesets several times per page, mostly unchanged: a file that
    // holds these bytes already is left alone, which spares its fsync.
    if (!fileHolds(path, *bytes)) writeExactFileViaTemp(path, getDirectory("state"), *bytes);
    keptStatesets().keep(path, bytes, value, bytes);
}

}  // namespace quelvane
