// Copies of the whole database, beside its file.
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"
#include "executor/store/store_parts.h"

namespace executor {

using store_parts::create_owner_only;

namespace fs = std::filesystem;

namespace {

std::string local_stamp() {
  std::tm tm = platform::local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// ---- backups ----

std::string Store::backup(const std::string& label) {
  // Made absolute first, since a bare file name has an empty parent path.
  fs::path dir = fs::absolute(platform::utf8_path(path)).parent_path() / "backups";
  std::error_code ec;
  platform::create_owner_only_folders(dir, ec);
  if (ec)
    throw std::runtime_error("The backup folder " + platform::path_utf8(dir) + " cannot be made: " + ec.message() +
                             ".");
  fs::path target = dir / platform::utf8_path("executor-" + local_stamp() + "-" + label + ".db");
  sqlite3* copy = nullptr;
  // Always throws, so the code after a call runs only on success. `why` is a string of its own
  // because closing the connection frees the text sqlite3_errmsg points to. The close comes before
  // the removal, as Windows may refuse to delete an open file.
  auto cleanup = [&](const std::string& why) {
    sqlite3_close_v2(copy);
    fs::remove(target, ec);
    throw std::runtime_error("The backup " + platform::path_utf8(target) + " could not be written: " + why + ".");
  };
  const std::string name = platform::path_utf8(target);  // SQLite takes UTF-8 names everywhere
  create_owner_only(name);
  // A failed open usually still yields a handle, which carries the error and must be closed; it is
  // null only when memory ran out.
  if (sqlite3_open_v2(name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    cleanup(copy ? sqlite3_errmsg(copy) : "out of memory");
  {
    std::lock_guard guard(lock);
    sqlite3_backup* bk = sqlite3_backup_init(copy, "main", db, "main");
    if (!bk) cleanup(sqlite3_errmsg(copy));
    // -1 copies all the pages in one step, so success is SQLITE_DONE; a busy or locked result
    // counts as failure, without a retry.
    int rc = sqlite3_backup_step(bk, -1);
    sqlite3_backup_finish(bk);
    if (rc != SQLITE_DONE) cleanup(sqlite3_errstr(rc));
  }
  // Unlike sqlite3_close_v2, this refuses while work is unfinished and leaves the handle valid for
  // cleanup.
  if (sqlite3_close(copy) != SQLITE_OK) cleanup(sqlite3_errmsg(copy));
  return name;
}

}  // namespace executor
