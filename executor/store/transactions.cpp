// Transactions, unsynced commits, syncs of the log and read transactions on
// the store's connection, and whether another thread holds it.
#include <functional>
#include <mutex>
#include <system_error>

#include "executor/store/store_parts.h"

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

sqlite3_file* Store::log_file() {
  // The log's own file, through the file layer the connection uses: its
  // frames reach the disk in their order, so syncing it makes every commit
  // in it durable, as a synced commit would have.
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK && (!log || !log->pMethods)) rc = SQLITE_IOERR_FSYNC;
  if (rc != SQLITE_OK) {
    DbError e(rc, "the sync of the database's log failed");
    note_failure(e);
    throw e;
  }
  return log;
}

void Store::sync_log_file(sqlite3_file* log) {
  // Every commit counted by now has written its frames: the sync covers them.
  const std::uint64_t upto = commits_.load();
  if (durable_.load() >= upto) return;
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    DbError e(rc, "the sync of the database's log failed");
    {
      std::lock_guard guard(lock);
      note_failure(e);
    }
    throw e;
  }
  store_parts::raise_to(durable_, upto);
}

void Store::sync_log() {
  std::lock_guard guard(lock);
  if (log_durable()) return;
  sqlite3_file* log = log_file();
  sync_log_file(log);
  log_synced_here_ = log;
}

void Store::sync_log_apart(SyncDone done) {
  sqlite3_file* log = nullptr;
  std::uint64_t wanted = 0;
  std::exception_ptr failed;
  bool here = true;
  {
    std::lock_guard guard(lock);
    wanted = commits_.load();
    try {
      if (!log_durable()) {
        log = log_file();
        if (log != log_synced_here_) {
          sync_log_file(log);
          log_synced_here_ = log;
        } else {
          if (!syncer_) syncer_ = std::make_unique<LogSyncer>();
          here = false;
        }
      }
    } catch (const std::system_error&) {
      // No thread to be had: synced here, as sync_log does.
      try {
        sync_log_file(log);
      } catch (...) {
        failed = std::current_exception();
      }
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (here) {
    done(failed);
    return;
  }
  syncer_->add([this, log, wanted, done = std::move(done)] {
    std::exception_ptr failed;
    try {
      if (durable_.load() < wanted) sync_log_file(log);
    } catch (...) {
      failed = std::current_exception();
    }
    done(failed);
  });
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

void Store::release_cache() {
  // Under the lock, as every use of the connection is: SQLite frees only
  // the pages no statement holds and none a transaction has changed.
  std::lock_guard guard(lock);
  sqlite3_db_release_memory(db);
}

}  // namespace executor
