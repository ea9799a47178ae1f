// SQLite behind RAII handles: every value is bound, every row comes back as optional texts.
#include <map>
#include <stdexcept>

#include <sqlite3.h>

#include "ZeV/Util.h"

namespace quelvane {

namespace {

// Must run before any other call on the connection, because sqlite3_errmsg describes the most
// recent one.
[[noreturn]] void fail(sqlite3* db, const std::string& step) {
    throw std::runtime_error("sqlite " + step + " failed: " + sqlite3_errmsg(db));
}

// Owns one prepared statement and finalises it once, which is why it cannot be copied.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        // The persistent flag tells SQLite that the statement will be kept for long. No tail
        // pointer is asked for, so text after the first statement would be ignored without an
        // error.
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                               nullptr) != SQLITE_OK)
            fail(db, "prepare");
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// In serialized mode other threads share the connection: holding its mutex keeps the error
// message ours until it is read. (No mutex, and nothing to hold, otherwise.)
class ConnectionLock {
public:
    // The mutex is recursive, so SQLite calls made while it is held can enter it again on the same
    // thread.
    explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }

private:
    sqlite3_mutex* mutex_;
};

DbRow readRow(sqlite3_stmt* stmt) {
    DbRow row;
    int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
        // The type is asked before the value is read, since SQLite leaves it undefined after a
        // conversion. An integer 42 becomes "42", and NULL an absent value, distinct from an empty
        // text.
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_NULL: row.emplace_back(); break;
            case SQLITE_INTEGER: row.emplace_back(std::to_string(sqlite3_column_int64(stmt, i))); break;
            case SQLITE_TEXT: {
                // The text is fetched before its byte count, the order SQLite asks for, and copied
                // with that count so that a NUL inside survives. The copy is needed because the
                // pointer holds only until the next step or reset.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                row.emplace_back(text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                                                 : std::string());
                break;
            }
            default:
                throw std::runtime_error(std::string("sqlite column \"") + sqlite3_column_name(stmt, i) +
                                         "\" holds a float or blob, which this system does not read");
        }
    }
    return row;
}

// A kept statement back to its state before the run, its parameters unbound, however the run ends.
class ResetAfterRun {
public:
    explicit ResetAfterRun(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ResetAfterRun(const ResetAfterRun&) = delete;
    ResetAfterRun& operator=(const ResetAfterRun&) = delete;
    ~ResetAfterRun() {
        // The result of the reset only repeats an error of the last step, which runQuery has
        // already raised.
        sqlite3_reset(stmt_);
        // A reset alone keeps the bindings, which would leave the kept statement pointing into the
        // caller's strings. Clearing them also means that a later run with fewer parameters sees
        // NULL, not old values.
        sqlite3_clear_bindings(stmt_);
    }

private:
    sqlite3_stmt* stmt_;
};

std::vector<DbRow> runQuery(Database& database, const std::string& sql, const DbParams& params) {
    sqlite3* db = database.handle();
    // Taken before the statement is looked up, so in serialized mode it also guards the statement
    // map. Being declared before the reset, it is released after it, and no other thread can step
    // the statement in between.
    ConnectionLock lock(db);
    sqlite3_stmt* stmt = database.prepared(sql);
    ResetAfterRun reset(stmt);
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite counts parameters from 1, so params[0] is bound at position 1. One parameter too
        // many fails the bind; those left out stay NULL.
        int position = static_cast<int>(i) + 1;
        // The parameters outlive the run, whose end unbinds them: a large text is not copied.
        int rc = params[i] ? sqlite3_bind_text64(stmt, position, params[i]->data(), params[i]->size(), SQLITE_STATIC,
                                                 SQLITE_UTF8)
                           : sqlite3_bind_null(stmt, position);
        if (rc != SQLITE_OK) fail(db, "bind of parameter " + std::to_string(position));
    }
    std::vector<DbRow> rows;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return rows;
        // Anything but a row or the end is a failure, such as a database still locked after the
        // busy timeout. The rows read so far are dropped with the exception.
        if (rc != SQLITE_ROW) fail(db, "step");
        rows.push_back(readRow(stmt));
    }
}

}  // namespace

// The statements of one connection by their exact SQL text. Entries are not removed while it is
// open, so values belong in parameters: each text with a value written into it would add another
// statement.
struct Database::Statements {
    std::map<std::string, Statement, std::less<>> bySql;
};

void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// Defined here because Statements is an incomplete type in the header and can be deleted only
// where its definition is known.
void Database::StatementsDeleter::operator()(Statements* statements) const { delete statements; }

sqlite3_stmt* Database::prepared(const std::string& sql) {
    auto found = statements_->bySql.find(sql);
    // If preparing fails, the exception leaves no entry behind and the next run tries again. Map
    // nodes do not move, so statement pointers handed out earlier stay valid as others are added.
    if (found == statements_->bySql.end()) found = statements_->bySql.try_emplace(sql, handle(), sql).first;
    return found->second.get();
}

Database::Database(const std::string& path, bool serialized) : statements_(new Statements) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    db_.reset(db);  // closed by the holder, also when opening failed half way
    if (rc != SQLITE_OK)
        throw std::runtime_error("sqlite open of " + path +
                                 " failed: " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db, 5000);
    runQuery(*this, "PRAGMA journal_mode=WAL", {});
    runQuery(*this, "PRAGMA synchronous=NORMAL", {});
}

Database openDatabaseIn(const std::string& kind, const std::string& fileName, bool serialized) {
    // getFilePath creates the directory first; SQLite creates a missing file but not its parents.
    return Database(getFilePath(kind, fileName), serialized);
}

std::vector<DbRow> dbQuery(Database& db, const std::string& sql, const DbParams& params) {
    try {
        return runQuery(db, sql, params);
    } catch (const std::exception& e) {
        printLine(std::string("db exception: ") + e.what());
        // Only the SQL text is printed, not the values bound to it.
        printLine("  for query: " + sql);
        throw;
    }
}

// The rows are still read and then dropped, so a float or blob in a result fails here too.
void dbExec(Database& db, const std::string& sql, const DbParams& params) { dbQuery(db, sql, params); }

}  // namespace quelvane
