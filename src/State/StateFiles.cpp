#include <stdexcept>

#include "Platform.h"
#include "State.h"
#include "ZeV/Util.h"
#include "ZeV/Util/PrintedValue.h"

namespace quelvane {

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
    const std::string bytes = printValue(value) + "\n";
    // A store writes the same statesets several times per page, mostly unchanged: a file that
    // holds these bytes already is left alone, which spares its fsync.
    if (fileHolds(path, bytes)) return;
    writeExactFileViaTemp(path, getDirectory("state"), bytes);
}

}  // namespace quelvane
