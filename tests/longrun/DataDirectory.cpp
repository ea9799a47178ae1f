/*
 * Inspects a data directory on disk: it parses the state files, has SQLite check the databases,
 * and looks for leftover temporary files and stored page loads. The expect methods turn what they
 * find into failures of a Tally, while the others hand their findings back to the caller. Paths
 * are built by plain concatenation, so root and the working directory must end in a slash.
 */
#include <filesystem>
#include <stdexcept>

#include "LongRun.h"
#include "State.h"
#include "support/EnvVar.h"
#include "ZeV/Util.h"

namespace quelvane::longrun {

namespace {

std::vector<std::filesystem::path> filesIn(const std::string& directory) {
    std::vector<std::filesystem::path> files;
    // With an error code passed in, a directory that cannot be opened gives an empty list instead
    // of an exception, so callers may name one that does not exist yet.
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(directory, missing))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// The names writeFileViaTemp and its siblings give their temporary files.
bool isTemporaryName(const std::string& name) {
    // The length pins the variable middle to six characters: 9 + 6 + 4 = 19, so "temp-file.tmp"
    // with its 13 does not match.
    return name.size() == std::string("temp-fileXXXXXX.tmp").size() && name.starts_with("temp-file") &&
           name.ends_with(".tmp");
}

}  // namespace

void Tally::print(std::ostream& out) const {
    for (const auto& [what, count] : counts_) out << "  " << what << ": " << count << "\n";
    out << failures_.size() << " failures" << (failures_.empty() ? "" : ":") << "\n";
    for (const std::string& failure : failures_) out << "  " << failure << "\n";
}

StateFiles DataDirectory::stateFiles() const {
    // readStateFile is given only a bare file name, so the directory reaches it through this
    // variable, which has to be set before the loop starts.
    ScopedEnv dataDirectory("QUELVANE_DIRECTORY", root);
    StateFiles files;
    for (const auto& path : filesIn(root + "state")) {
        const std::string name = path.filename().string();
        if (!name.ends_with(".state")) continue;
        try {
            files.read.emplace(name, readStateFile(name));
        } catch (const std::exception& e) {
            // Kept per file, so that one unreadable file does not hide the state of the rest.
            files.unreadable.emplace(name, e.what());
        }
    }
    return files;
}

std::map<std::string, std::string> DataDirectory::damagedDatabases() const {
    std::map<std::string, std::string> damaged;
    for (const std::string directory : {"state", "logs/raw"})
        for (const auto& path : filesIn(root + directory)) {
            if (path.extension() != ".sqlite3") continue;
            try {
                Database db(path.string());
                const std::vector<DbRow> rows = dbQuery(db, "PRAGMA integrity_check;");
                // SQLite answers a sound database with the single row "ok" and a damaged one with
                // a row per problem, of which the first is reported.
                if (rows.size() != 1 || rows[0].at(0) != "ok")
                    damaged.emplace(path.filename().string(), rows.empty() ? "no answer" : rows[0].at(0).value_or(""));
            } catch (const std::exception& e) {
                // A database that cannot be opened or queried counts as damaged too, with the
                // exception's text as the reason.
                damaged.emplace(path.filename().string(), e.what());
            }
        }
    return damaged;
}

// Gives back the states it read, so a caller can go on to compare their contents without a second
// read.
StateFiles DataDirectory::expectReadable(Tally& tally, int round) const {
    StateFiles states = stateFiles();
    for (const auto& [name, why] : states.unreadable) tally.fail(round, "state file " + name + ": " + why);
    for (const auto& [name, why] : damagedDatabases()) tally.fail(round, "database " + name + ": " + why);
    return states;
}

void DataDirectory::expectNoTemporaryFiles(const std::string& workingDirectory, Tally& tally, int round) const {
    for (const std::string& file : temporaryFiles(workingDirectory))
        tally.fail(round, "a temporary file after the start: " + file);
}

std::vector<std::string> DataDirectory::temporaryFiles(const std::string& workingDirectory) const {
    std::vector<std::string> found;
    for (const std::string& directory : {root + "state", root + "logs/detailed", workingDirectory + "cache/data"})
        for (const auto& path : filesIn(directory))
            if (isTemporaryName(path.filename().string())) found.push_back(path.string());
    return found;
}

bool DataDirectory::hasPageLoad(const std::string& character, int64_t ascension, const std::string& target) const {
    const std::string path =
        root + "logs/raw/" + character + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
    if (!std::filesystem::exists(path)) return false;
    // Opened outside the try block: a failure to open reaches the caller, while a failing query
    // only means the page load is not there.
    Database db(path);
    try {
        return !dbQuery(db, "SELECT idx FROM pageloads WHERE requestedurl = ?;", {target}).empty();
    } catch (const std::runtime_error&) {
        return false;  // no table yet
    }
}

}  // namespace quelvane::longrun
