// The store's log writes are gathered per transaction; what a commit
// returned from must be in the file for other connections and after a crash.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "executor/store/store.h"
#include "tests/support/support.h"

using namespace executor;
namespace fs = std::filesystem;

namespace test_wal_writes {

std::string value_of(int i, std::size_t size) {
  std::string v = "v" + std::to_string(i) + ":";
  while (v.size() < size) v += static_cast<char>('a' + (v.size() * 7 + static_cast<std::size_t>(i)) % 26);
  return v;
}

// A connection of SQLite's own, as another process has.
std::vector<Row> read_other(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("open failed");
  }
  sqlite3_busy_timeout(db, 5000);
  auto rows = sql::query(db, sql);
  sqlite3_close_v2(db);
  return rows;
}

// Without a sync at commit nothing else makes the log's bytes go out.
constexpr const char* SYNC_SETTINGS[] = {"OFF", "NORMAL", "FULL"};

TEST(WalWrites, AnotherConnectionReadsEachCommitAtOnce) {
  test::TempDir dir;
  const fs::path path = dir.path() / "executor.db";
  Store store(path.string());
  // One row, a few rows, and a transaction larger than one write call; each
  // round writes values of its own.
  int round = 0;
  for (int rows : {1, 5, 200})
    for (const char* sync : SYNC_SETTINGS) {
      SCOPED_TRACE(sync);
      store.x(std::string("PRAGMA synchronous=") + sync);
      const int base = 1000 * ++round;
      store.transaction([&] {
        for (int i = 0; i < rows; ++i) store.put_text("k" + std::to_string(i), value_of(base + i, 2000));
      });
      const auto got = read_other(path, "SELECT k, v FROM kv WHERE k LIKE 'k%' ORDER BY CAST(substr(k, 2) AS INTEGER)");
      ASSERT_GE(got.size(), static_cast<std::size_t>(rows));
      for (int i = 0; i < rows; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)]["v"], value_of(base + i, 2000)) << rows;
    }
}

TEST(WalWrites, ACommitIsOnDiskWhenTheProcessDiesRightAfterIt) {
  test::TempDir dir;
  for (const char* sync : SYNC_SETTINGS) {
    SCOPED_TRACE(sync);
    const fs::path path = dir.path() / (std::string(sync) + ".db");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        Store store(path.string());
        store.x(std::string("PRAGMA synchronous=") + sync);
        // A small cache makes the large transactions spill frames before
        // their commit; the one that fails must leave nothing behind.
        store.x("PRAGMA cache_size=20");
        store.transaction([&] {
          for (int i = 0; i < 3000; ++i) store.put_text("c" + std::to_string(i), value_of(i, 2000));
        });
        try {
          store.transaction([&] {
            for (int i = 0; i < 3000; ++i) store.put_text("c" + std::to_string(i), "gone");
            throw std::runtime_error("undone");
          });
        } catch (const std::runtime_error&) {
        }
        // Written again past what the undone one wrote, then one more row at
        // the end of the log.
        store.transaction([&] {
          for (int i = 0; i < 3000; ++i) store.put_text("c" + std::to_string(i), value_of(i + 7, 2000));
        });
        store.put_text("last", "kept");
        ::_exit(0);  // the store still open: nothing closes its files
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(read_other(path, "PRAGMA integrity_check").at(0)["integrity_check"], "ok");
    EXPECT_EQ(read_other(path, "SELECT v FROM kv WHERE k='last'").at(0)["v"], "kept");
    const auto rows = read_other(path, "SELECT k, v FROM kv WHERE k LIKE 'c%'");
    ASSERT_EQ(rows.size(), 3000u);
    for (const Row& r : rows) {
      const int i = std::stoi(r["k"].get<std::string>().substr(1));
      ASSERT_EQ(r["v"], value_of(i + 7, 2000)) << i;
    }
  }
}

}  // namespace
