// Transactions, unsynced commits and read transactions on the store's
// connection, and whether another thread holds it.
#include <functional>
#include <mutex>

#include "executor/store/raw/raw.h"

namespace executor {

void Store::transaction(const std::function<void()>& body) {
  std::lock_guard guard(lock);
  const bool outer = sqlite3_get_autocommit(db) != 0;
  x(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT nested");
  struct Writing {
    Store& store;
    bool outer;
    Writing(Store& s, bool o) : store(s), outer(o) {
      if (outer) store.writing_ = true;
    }
    ~Writing() {
      if (!outer) return;
      store.writing_ = false;
      store.others_in_transaction_.reset();
    }
  } writing(*this, outer);
  try {
    body();
    x(outer ? "COMMIT" : "RELEASE nested");
  } catch (...) {
    ++rollbacks_;
    // Plain calls: a failing rollback must not hide the error that caused it.
    // SQLite may have ended the transaction itself on some errors.
    if (!outer)
      sqlite3_exec(db, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
    else if (!sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::unsynced(const std::function<void()>& body) {
  std::lock_guard guard(lock);
  if (!sqlite3_get_autocommit(db) || unsynced_now_) {
    body();
    return;
  }
  // The setting cannot change inside a transaction; a failure to set it
  // leaves the commits synced, which is safe.
  set_synchronous(false);
  unsynced_now_ = true;
  struct Synced {
    Store& store;
    ~Synced() {
      store.unsynced_now_ = false;
      store.set_synchronous(true);
    }
  } synced{*this};
  body();
}

void Store::sync_log() {
  std::lock_guard guard(lock);
  if (!log_unsynced_) return;
  // The log's own file, through the file layer the connection uses: its
  // frames reach the disk in their order, so syncing it makes every commit
  // in it durable, as a synced commit would have.
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK && (!log || !log->pMethods)) rc = SQLITE_IOERR_FSYNC;
  if (rc == SQLITE_OK) rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    DbError e(rc, "the sync of the database's log failed");
    note_failure(e);
    throw e;
  }
  log_unsynced_ = false;
}

void Store::read(const std::function<void()>& body) {
  std::lock_guard guard(lock);
  if (!sqlite3_get_autocommit(db)) {
    body();
    return;
  }
  x("BEGIN");
  struct Reading {
    Store& store;
    explicit Reading(Store& s) : store(s) { store.reading_ = true; }
    ~Reading() {
      store.reading_ = false;
      store.others_in_transaction_.reset();
    }
  } reading(*this);
  try {
    body();
  } catch (...) {
    // Whatever was written before the error stays, as it would have on its
    // own; a commit that fails gives way to the error that ended the body.
    if (!sqlite3_get_autocommit(db) && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK &&
        !sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (sqlite3_get_autocommit(db)) return;
  try {
    x("COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) {
      ++rollbacks_;
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

bool Store::busy() {
  std::unique_lock held(lock, std::try_to_lock);
  return !held.owns_lock();
}

}  // namespace executor
