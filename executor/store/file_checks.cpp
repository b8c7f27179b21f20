// The checks of the database file: at the open, before anything writes to
// it, and afresh when a damaged page may be the disk's doing.
#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "executor/core/platform.h"
#include "executor/store/store_parts.h"

namespace executor {

namespace fs = std::filesystem;

namespace {

// Up to this size the whole file is checked page by page at every open
// (about 50 ms here); a larger file gets the bounded check below.
constexpr std::int64_t WHOLE_CHECK_MAX_BYTES = 32LL << 20;

// The tables that grow with the history: on a large file only their ends
// are read at the open, where the last session wrote. A damaged page in the
// middle of them is reported by SQLite when a read reaches it.
constexpr std::array<std::string_view, 6> HISTORY_TABLES = {"alerts", "orders", "fills",
                                                            "audit",  "traffic", "opened_trades"};

// What a file looked like when this process last checked it: a second open
// of the same unchanged file (the settings read before the instance guard,
// then the server's own) checks it once.
struct FileLook {
  std::int64_t size = -1, log_size = 0;
  fs::file_time_type written{};
  bool operator==(const FileLook&) const = default;
};

FileLook look_of(const std::string& path) {
  FileLook look;
  std::error_code ec;
  const fs::path file = platform::utf8_path(path);
  const auto size = fs::file_size(file, ec);
  if (ec) return look;
  look.written = fs::last_write_time(file, ec);
  if (ec) return FileLook{};
  look.size = static_cast<std::int64_t>(size);
  const auto log = fs::file_size(platform::utf8_path(path + "-wal"), ec);
  look.log_size = ec ? 0 : static_cast<std::int64_t>(log);
  return look;
}

std::mutex checked_lock;
std::unordered_map<std::string, FileLook>& checked_files() {
  static std::unordered_map<std::string, FileLook> files;
  return files;
}

bool all_ok(sqlite3* db, const std::string& pragma) {
  auto check = sql::query(db, pragma);
  return check.empty() || check[0].begin()->get<std::string>() == "ok";
}

// The bounded check of a large file: every table but the history ones
// page by page with its indexes, and the first and last rows of each
// history table, which walk its tree from the root to both edges.
bool bounded_check_ok(sqlite3* db) {
  for (const Row& t : sql::query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string name = t.begin()->get<std::string>();
    const bool history = std::find(HISTORY_TABLES.begin(), HISTORY_TABLES.end(), name) != HISTORY_TABLES.end();
    if (!history) {
      if (!all_ok(db, "PRAGMA quick_check(\"" + name + "\")")) return false;
      continue;
    }
    // Names from the file's own catalogue, matched against the fixed list above.
    for (const char* order : {"ASC", "DESC"})
      sql::query(db, "SELECT * FROM \"" + name + "\" ORDER BY rowid " + order + " LIMIT 1");
  }
  return true;
}

}  // namespace

namespace store_parts {

// Reads the file before anything writes to it, so that a file this build
// must not touch (newer format, damaged, not a database, read-only) is left
// exactly as it was, without journal files or a backup.
void check_openable(sqlite3* db, const std::string& path) {
  if (sqlite3_db_readonly(db, "main") == 1)
    throw DbError(SQLITE_READONLY, "attempt to write a readonly database");
  bool has_kv = !sql::query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='kv'").empty();
  if (has_kv) stored_format(db, false);  // refuses a newer format
  const FileLook look = look_of(path);
  {
    std::lock_guard guard(checked_lock);
    auto it = checked_files().find(path);
    if (look.size >= 0 && it != checked_files().end() && it->second == look) return;
  }
  const bool ok = look.size >= 0 && look.size > WHOLE_CHECK_MAX_BYTES ? bounded_check_ok(db)
                                                                      : all_ok(db, "PRAGMA quick_check");
  if (!ok) throw DbError(SQLITE_CORRUPT, "database disk image is malformed");
  std::lock_guard guard(checked_lock);
  checked_files()[path] = look;
}

// Whether a connection of its own finds the file damaged: SQLite says
// "malformed" of any page it cannot make sense of, and a disk that answers
// reads with nothing or zeros gives such pages though the file is sound.
// A check that cannot read the file at all shows the disk, not the file.
bool checks_damaged(const std::string& path) {
  sqlite3* fresh = nullptr;
  bool damaged = false;
  if (sqlite3_open_v2(path.c_str(), &fresh, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_extended_result_codes(fresh, 1);
    try {
      const bool large = look_of(path).size > WHOLE_CHECK_MAX_BYTES;
      damaged = large ? !bounded_check_ok(fresh) : !all_ok(fresh, "PRAGMA quick_check");
    } catch (const DbError&) {
      damaged = false;
    }
  }
  sqlite3_close(fresh);
  return damaged;
}

}  // namespace store_parts

}  // namespace executor
