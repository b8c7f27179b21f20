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
  if (!sqlite3_get_autocommit(db)) {
    body();
    return;
  }
  // The setting cannot change inside a transaction; a failure to set it
  // leaves the commits synced, which is safe.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  struct Synced {
    sqlite3* db;
    ~Synced() { sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
  } synced{db};
  body();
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
