#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

#include "State.h"
#include "ZeV/Command.h"
#include "ZeV/Info.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

std::string requiredSessionKey(const RefType& ref, const std::string& doing) {
    std::optional<std::string> key = sessionKeyFromCookie(ref.connection.cookieHeader);
    if (!key) throw std::runtime_error(doing + ": the request has no session key");
    return *key;
}

std::string sessionValue(const StringMap& session, const std::string& name) {
    auto found = session.find(name);
    if (found == session.end()) throw std::runtime_error("the session stateset has no " + printValue(name));
    return found->second;
}

// The character's name stands in the names of its files.
std::string sessionCharacter(const StringMap& session) {
    std::string character = sessionValue(session, "character");
    if (!isFileNameComponent(character))
        throw std::runtime_error("the session stateset's \"character\" (" + printValue(character) +
                                 ") is no file name component");
    return character;
}

struct SessionNumber {
    const char* name;
    int64_t largest;
};
// The ascension number is the run after the finished ascensions, a count of the game.
constexpr SessionNumber ascensionNumber{"ascension number", maxGameCount + 1};
constexpr SessionNumber dayNumber{"day", maxGameCount};

// Files and tables are named by the number the text reads as, on load and on save alike, so a
// stored "012" names the same ascension as "12" everywhere.
int64_t sessionNumber(const StringMap& session, const SessionNumber& which) {
    const std::string text = sessionValue(session, which.name);
    return gameCount(maybeRead<int64_t>(text),
                     "the session stateset's " + printValue(std::string(which.name)) + " (" + printValue(text) + ")",
                     which.largest);
}

std::string sessionFile(const std::string& key) { return "session-" + key + ".state"; }
std::string characterFile(const std::string& character) { return "char-" + character + ".state"; }
std::string ascensionFile(const std::string& character, int64_t ascension) {
    return "ascension-" + character + "-" + std::to_string(ascension) + ".state";
}
std::string dayFile(const std::string& character, int64_t ascension, int64_t day) {
    return "day-" + character + "-" + std::to_string(ascension) + "-" + std::to_string(day) + ".state";
}

// Table names hold only hexadecimal session keys and decimal numbers, so they can stand in the SQL.
std::string sessionTable(const std::string& key) { return "session_" + key; }
const std::string characterTable = "character";
std::string ascensionTable(int64_t ascension) { return "ascension_" + std::to_string(ascension); }
std::string dayTable(int64_t ascension, int64_t day) {
    return "day_" + std::to_string(ascension) + "_" + std::to_string(day);
}

void createTable(Database& db, const std::string& table) {
    dbExec(db, "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
}

StringMap readTable(Database& db, const std::string& table) {
    StringMap stateset;
    for (const DbRow& row : dbQuery(db, "SELECT name, value FROM " + table + ";"))
        stateset.insert_or_assign(row.at(0).value(), row.at(1).value());
    return stateset;
}

// Rows of keys removed since an earlier save stay: a table keeps every key the stateset had. A
// row that already holds its value is not written again, so a store of an unchanged stateset
// changes nothing in the database; neither is one that holds the value of `written`, what this
// connection wrote into the table last.
void writeTable(Database& db, const std::string& table, const StringMap& stateset, const StringMap& written) {
    for (const auto& [name, value] : stateset) {
        auto before = written.find(name);
        if (before != written.end() && before->second == value) continue;
        dbExec(db,
               "INSERT INTO " + table +
                   "(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value WHERE value IS "
                   "NOT excluded.value;",
               {name, value});
    }
}

// Rolled back unless committed, so a failed store leaves the tables as they were.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) { dbExec(db_, "BEGIN;"); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!committed_) sqlite3_exec(db_.handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    void commit() {
        dbExec(db_, "COMMIT;");
        committed_ = true;
    }

private:
    Database& db_;
    bool committed_ = false;
};

// What this connection last wrote into each stateset table, valid while no other connection
// has changed the database (SQLite's data_version tells): a page stores its statesets three
// times, mostly unchanged, and a stateset written already needs no statement and no transaction.
struct WrittenTables {
    std::optional<std::string> dataVersion;
    std::map<std::string, Stateset> tables;
};

std::optional<std::string> dataVersion(Database& db) { return dbQuery(db, "PRAGMA data_version;").at(0).at(0); }

// Runs on the state database's thread.
void storeTables(Database& db, const std::vector<std::pair<std::string, Stateset>>& tables) {
    constexpr size_t maxTables = 256;  // a long run's old days and sessions
    WrittenTables& written = db.kept<WrittenTables>();
    const std::optional<std::string> version = dataVersion(db);
    if (version != written.dataVersion || written.tables.size() > maxTables) written.tables.clear();
    std::vector<const std::pair<std::string, Stateset>*> changed;
    for (const auto& entry : tables) {
        auto found = written.tables.find(entry.first);
        if (found == written.tables.end() || !(found->second == entry.second)) changed.push_back(&entry);
    }
    if (changed.empty()) return;
    Transaction transaction(db);
    // The load's preparation makes the tables it knows of; a session that went on to a new
    // ascension (or day) names tables the preparation did not make.
    for (const auto* entry : changed) {
        createTable(db, entry->first);
        auto found = written.tables.find(entry->first);
        writeTable(db, entry->first, entry->second, found != written.tables.end() ? found->second : Stateset());
    }
    transaction.commit();
    for (const auto* entry : changed) written.tables.insert_or_assign(entry->first, entry->second);
    // Read before the transaction: a change by another connection since is seen next time.
    written.dataVersion = version;
}

// Runs on the state database's thread: makes the tables a later store of this character writes.
void prepareStateDatabase(Database& db, const RefType& ref) {
    const std::string session = sessionTable(requiredSessionKey(ref, "preparing the state database"));
    createTable(db, session);
    StringMap numbers = readTable(db, session);
    if (!numbers.contains("character") || !numbers.contains("day")) {
        printLine("DB:Retrieving day data...");
        auto [ascension, day] = dayMapFromTable(db, ref);
        numbers = {{"ascension number", ascension}, {"day", day}};
    }
    const int64_t ascension = sessionNumber(numbers, ascensionNumber);
    const int64_t day = sessionNumber(numbers, dayNumber);
    createTable(db, dayTable(ascension, day));
    createTable(db, ascensionTable(ascension));
    createTable(db, characterTable);
}

StateSets loadFromFiles(const RefType& ref) {
    StateSets state;
    const std::string key = requiredSessionKey(ref, "loading the statesets");
    state.session = readStateFile(sessionFile(key));
    if (!state.session.contains("character")) {
        printLine("Retrieving session data...");
        const CharpaneInfo pane = getCharpaneInfo(ref);
        const std::string pwd = getPwdFromCharpane(ref);
        const std::string name = pane.charName();
        printLine("retrieved name=" + name);
        state.session = {{"character", name}, {"pwd", pwd}};
    }
    if (!state.session.contains("day")) {
        printLine("Retrieving day data...");
        auto [ascension, day] = dayMapFromFile(ref);
        state.session.edit().insert_or_assign("ascension number", ascension);
        state.session.edit().insert_or_assign("day", day);
    }
    const std::string character = sessionCharacter(state.session);
    const int64_t ascension = sessionNumber(state.session, ascensionNumber);
    const int64_t day = sessionNumber(state.session, dayNumber);
    state.character = readStateFile(characterFile(character));
    state.ascension = readStateFile(ascensionFile(character, ascension));
    state.day = readStateFile(dayFile(character, ascension, day));
    return state;
}

}  // namespace

std::optional<StateSets> loadStatesets(const RefType& ref) {
    ref.sessionData.withStateDb(ref, [ref](Database& db) { prepareStateDatabase(db, ref); });
    return loadFromFiles(ref);
}

void storeStatesets(const RefType& ref) {
    const auto [key, state] = sessionKeyOf(ref);
    if (!key || !state) return;
    writeStateFile(sessionFile(*key), state->session);
    const std::string character = sessionCharacter(state->session);
    writeStateFile(characterFile(character), state->character);
    const int64_t ascension = sessionNumber(state->session, ascensionNumber);
    writeStateFile(ascensionFile(character, ascension), state->ascension);
    const int64_t day = sessionNumber(state->session, dayNumber);
    writeStateFile(dayFile(character, ascension, day), state->day);

    std::vector<std::pair<std::string, Stateset>> tables = {{dayTable(ascension, day), state->day},
                                                            {ascensionTable(ascension), state->ascension},
                                                            {characterTable, state->character},
                                                            {sessionTable(*key), state->session}};
    ref.sessionData.withStateDb(ref, [tables = std::move(tables)](Database& db) { storeTables(db, tables); });
}

void checkSessionStateset(const StringMap& session) {
    (void)sessionCharacter(session);
    (void)sessionNumber(session, ascensionNumber);
    (void)sessionNumber(session, dayNumber);
}

void changeStateValue(StateCell& cell, const std::string& stateset, const std::string& key, const std::string& value) {
    // Without a loaded state the change itself fails, with its own error.
    if (const std::optional<StateSets> state = cell.get(); state && stateset == "session") {
        StringMap session = state->session;
        if (value.empty()) {
            session.erase(key);
        } else {
            session.insert_or_assign(key, value);
        }
        checkSessionStateset(session);
    }
    if (value.empty()) {
        unsetState(cell, stateset, key);
    } else {
        setState(cell, stateset, key, value);
    }
}

void clearSessionState(const RefType& ref) {
    writeStateFile(sessionFile(requiredSessionKey(ref, "clearing the session state")), {});
}

std::string getCharName(const RefType& ref) {
    if (!ref.connection.characterName) throw std::runtime_error("getCharName: the connection has no character name");
    return *ref.connection.characterName;
}

}  // namespace quelvane
