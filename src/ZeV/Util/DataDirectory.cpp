/*
 * Builds the paths of the data files from three parts: a root taken from the environment, a fixed
 * subdirectory for each kind, and a file name checked to be a single component. The root and the
 * subdirectories end in "/", so the parts are simply joined. The environment is read anew at each
 * call, and getDirectory and getFilePath also create the directory.
 */
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ZeV/Util.h"

namespace quelvane {

std::optional<std::string> lookupEnvVar(const std::string& name) {
    // The first binding of the name, as getenv gives it.
    const char* value = std::getenv(name.c_str());
    // An unset variable is absent, but one set to nothing is an empty string, which dataRoot
    // therefore does not replace by the HOME default.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool isFileNameComponent(std::string_view value) {
    // The length 2 is needed: without it the view would end at the NUL and only "/" would be
    // searched for.
    return value.find_first_of(std::string_view("/\0", 2)) == value.npos;
}

const std::string& checkFileNameComponent(const std::string& value) {
    if (!isFileNameComponent(value))
        throw std::runtime_error("refusing a file name component holding \"/\" or NUL: " + printValue(value));
    return value;
}

namespace {

std::string dataRoot() {
    std::optional<std::string> root = lookupEnvVar("QUELVANE_DIRECTORY");
    if (!root) {
        std::optional<std::string> home = lookupEnvVar("HOME");
        if (!home)
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "HOME is not set, so the data directory is unknown");
        root = *home + "/.quelvane";
    }
    // The emptiness test must stand first, since back() on an empty string is undefined. "/srv/q"
    // becomes "/srv/q/", and "/srv/q/" stays as it is.
    if (root->empty() || root->back() != '/') *root += "/";
    return *root;
}

}  // namespace

std::string dataSubdirectory(const std::string& kind) {
    if (kind == "detailed log") return "logs/detailed/";
    if (kind == "log") return "logs/";
    if (kind == "sqlite3 log") return "logs/raw/";
    if (kind == "state") return "state/";
    // An unknown kind raises here before getDirectory creates anything.
    throw std::runtime_error("getDirectory: unknown kind of directory " + printValue(kind));
}

std::string getDirectory(const std::string& kind) {
    std::string dir = dataRoot() + dataSubdirectory(kind);
    std::filesystem::create_directories(dir);  // an existing directory is no error
    return dir;
}

std::string getFilePath(const std::string& kind, const std::string& fileName) {
    return getDirectory(kind) + checkFileNameComponent(fileName);
}

std::string filePathOf(const std::string& kind, const std::string& fileName) {
    return dataRoot() + dataSubdirectory(kind) + checkFileNameComponent(fileName);
}

}  // namespace quelvane
