// The SQLite transaction that rolls back unless committed.
#include <sqlite3.h>

#include "ZeV/Util.h"

namespace quelvane {

Transaction::Transaction(Database& db) : db_(db) { dbExec(db_, "BEGIN;"); }

Transaction::~Transaction() {
    if (!committed_) sqlite3_exec(db_.handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    dbExec(db_, "COMMIT;");
    committed_ = true;
}

}  // namespace quelvane
