// A disk that refuses the store's writes: which faults count, and the
// trouble kept from the first failed write to the first one committed after.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/util.h"
#include "executor/store/store_parts.h"

namespace executor {

using store_parts::checks_damaged;
using store_parts::starts_with_word;

namespace fs = std::filesystem;

// ---- a disk that refuses writes ----

std::optional<DiskFault> disk_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL: return DiskFault::Full;
    case SQLITE_READONLY: return DiskFault::ReadOnly;
    // Every failed read, write, sync, lock or map of the files; running out
    // of memory inside the file layer is no disk's fault.
    case SQLITE_IOERR: return code == SQLITE_IOERR_NOMEM ? std::nullopt : std::optional(DiskFault::Failing);
    default: return std::nullopt;
  }
}

const char* disk_words(DiskFault fault) {
  switch (fault) {
    case DiskFault::Full: return "is full";
    case DiskFault::ReadOnly: return "is read-only";
    case DiskFault::Failing: break;
  }
  return "fails to read or write";
}

// A damaged page met while the disk fails, or one a fresh check does not
// find, is the disk's fault: the error says so in a code `disk_fault` sorts.
// Once the file checks damaged it stays so, and no check runs again.
std::optional<DbError> Store::read_fault(const DbError& e) {
  const int kind = e.code() & 0xff;
  if ((kind != SQLITE_CORRUPT && kind != SQLITE_NOTADB) || checked_damaged_) return std::nullopt;
  if (!troubled_.load() && checks_damaged(path)) {
    checked_damaged_ = true;
    return std::nullopt;
  }
  // The pages read back are kept by the connection: dropped, so that reads
  // go to the disk again once it works.
  sqlite3_db_release_memory(db);
  return DbError(SQLITE_IOERR_CORRUPTFS, "what it read back does not hold together");
}

void Store::look_at_disk() {
  std::lock_guard guard(lock);
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    return;
  char head[100];
  const int rc = file->pMethods->xRead(file, head, sizeof head, 0);
  // A file shorter than its header is a new one, not a failing disk.
  if (rc == SQLITE_IOERR_SHORT_READ) return;
  if (rc != SQLITE_OK) return note_failure(DbError(rc, "a read of the file failed"));
  // A header that is not the database's is a damaged page as any other.
  static constexpr char MAGIC[] = "SQLite format 3";
  if (std::memcmp(head, MAGIC, sizeof MAGIC) == 0) return;
  if (const std::optional<DbError> fault = read_fault(DbError(SQLITE_NOTADB, "the file's header is damaged")))
    note_failure(*fault);
}

std::optional<DiskTrouble> Store::disk_trouble() {
  if (!troubled_.load()) return std::nullopt;
  std::lock_guard guard(lock);
  return trouble_;
}

std::string Store::folder() const {
  return platform::path_utf8(fs::absolute(platform::utf8_path(path)).parent_path());
}

void Store::note_failure(const DbError& e) {
  const std::optional<DiskFault> fault = disk_fault(e.code());
  if (!fault) return;
  if (!trouble_ || trouble_->fault != *fault) {
    // Once per change of state: every refused request would repeat it.
    LOG_WARN(log::get("executor.store"), "the disk of {} {}: {}", path, disk_words(*fault), e.what());
    trouble_ = DiskTrouble{*fault, iso(), e.what()};
  }
  troubled_ = true;
}

// Clears the trouble once a write is on disk: a statement that changed rows
// outside a transaction, or the commit of a transaction that did.
// Also keeps count of what the log holds unsynced: a synced commit makes
// every frame before it durable too.
void Store::note_success(std::string_view text, bool was_autocommit, std::int64_t changes_before) {
  const bool autocommit = sqlite3_get_autocommit(db) != 0;
  if (was_autocommit && !autocommit) {
    changes_at_begin_ = changes_before;
    return;
  }
  if (!autocommit) return;
  const std::int64_t changes = sqlite3_total_changes64(db);
  const bool committed = was_autocommit ? changes != changes_before
                                        : starts_with_word(text, {"commit", "end", "release"}) &&
                                              changes != changes_at_begin_;
  if (!committed) return;
  const std::uint64_t made = commits_.fetch_add(1) + 1;
  if (!unsynced_now_) {
    // SQLite synced the log at this commit, which covers every frame before it.
    store_parts::raise_to(durable_, made);
    if (!log_synced_here_) {
      sqlite3_file* log = nullptr;
      if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK) log_synced_here_ = log;
    }
  }
  if (!troubled_.load()) return;
  log::get("executor.store")->info("writes to {} succeed again", path);
  trouble_.reset();
  troubled_ = false;
}

}  // namespace executor
