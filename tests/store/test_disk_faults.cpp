// A disk that refuses the database's writes: the store says so until a write
// is on disk again, and loses nothing it had taken.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/full_disk.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_disk_faults {

struct Fault {
  const char* name;
  DiskFault fault;
  std::function<void(Store&, FullDisk&)> start, end;
};

const Fault FAULTS[] = {
    {"a full disk", DiskFault::Full, [](Store&, FullDisk& d) { d.fill(); }, [](Store&, FullDisk& d) { d.free(); }},
    {"a read-only file", DiskFault::ReadOnly, [](Store& s, FullDisk&) { s.sql().x("PRAGMA query_only=ON"); },
     [](Store& s, FullDisk&) { s.sql().x("PRAGMA query_only=OFF"); }},
};

// Each way a write can be committed clears the trouble.
const std::pair<const char*, std::function<void(Store&)>> WRITES[] = {
    {"a statement on its own", [](Store& s) { s.kv().put("after", 2); }},
    {"a transaction", [](Store& s) { s.transaction([&] { s.kv().put("after", 2); }); }},
};

TEST(DiskFaults, AreKeptUntilAWriteIsCommittedAndLoseNothingTaken) {
  for (const Fault& f : FAULTS) {
    for (const auto& [how, write] : WRITES) {
      SCOPED_TRACE(std::string(f.name) + ", cleared by " + how);
      FullDisk disk;
      TempDir dir;
      Store s((dir.path() / "executor.db").string());
      s.kv().put("before", 1);
      EXPECT_FALSE(s.disk_trouble());

      f.start(s, disk);
      try {
        s.transaction([&] { s.kv().put("lost", 1); });
        ADD_FAILURE() << "the write was taken";
      } catch (const DbError& e) {
        EXPECT_EQ(disk_fault(e.code()), f.fault) << e.what();
      }
      const auto trouble = s.disk_trouble();
      ASSERT_TRUE(trouble);
      EXPECT_EQ(trouble->fault, f.fault);
      EXPECT_FALSE(trouble->since.empty());
      // Reads go on, and neither they nor a read transaction
      // count as a write that worked.
      EXPECT_EQ(s.kv().get("before"), 1);
      s.read([&] { EXPECT_TRUE(s.kv().get("lost").is_null()); });
      EXPECT_TRUE(s.disk_trouble());
      EXPECT_THROW(s.kv().put("lost", 1), DbError);

      f.end(s, disk);
      EXPECT_TRUE(s.disk_trouble()) << "cleared before any write";
      write(s);
      EXPECT_FALSE(s.disk_trouble());
      EXPECT_EQ(s.kv().get("before"), 1);
      EXPECT_EQ(s.kv().get("after"), 2);
      EXPECT_TRUE(s.kv().get("lost").is_null());
    }
  }
}

// A disk that fails (a dying disk, a lost volume): every write gives an I/O
// error, and the reads one too or zeros, which SQLite takes for a damaged file.
const std::pair<const char*, FullDisk::Reads> FAILING[] = {
    {"reads that fail", FullDisk::Reads::Fail},
    {"reads that give zeros", FullDisk::Reads::Zeros},
};

TEST(DiskFaults, AFailingDiskIsSaidSoAndNeverCalledADamagedFile) {
  for (const auto& [how, reads] : FAILING) {
    for (const bool wrote_first : {true, false}) {
      SCOPED_TRACE(std::string(how) + (wrote_first ? ", after a failed write" : ", on a read first"));
      FullDisk disk;
      TempDir dir;
      Store s((dir.path() / "executor.db").string());
      s.kv().put("before", 1);
      // Pages are read from the file again, not from memory.
      s.sql().x("PRAGMA shrink_memory");
      disk.break_reads(reads);
      if (wrote_first) {
        try {
          s.kv().put("lost", 1);
          ADD_FAILURE() << "the write was taken";
        } catch (const DbError& e) {
          EXPECT_EQ(disk_fault(e.code()), DiskFault::Failing) << e.what();
        }
      }
      try {
        // A statement: the key-value calls answer a kept read from memory.
        s.sql().one("SELECT v FROM kv WHERE k='before'");
        ADD_FAILURE() << "the read worked";
      } catch (const DbError& e) {
        EXPECT_EQ(disk_fault(e.code()), DiskFault::Failing) << e.what();
      }
      const auto trouble = s.disk_trouble();
      ASSERT_TRUE(trouble);
      EXPECT_EQ(trouble->fault, DiskFault::Failing);

      disk.break_reads(FullDisk::Reads::Pass);
      s.kv().put("after", 2);
      EXPECT_FALSE(s.disk_trouble());
      EXPECT_EQ(s.kv().get("before"), 1);
      EXPECT_TRUE(s.kv().get("lost").is_null());
    }
  }
}

TEST(DiskFaults, AFileThatIsDamagedIsCalledSo) {
  TempDir dir;
  const fs::path file = dir.path() / "executor.db";
  Store s(file.string());
  s.sql().x("CREATE TABLE t (x TEXT)");
  s.transaction([&] {
    for (int i = 0; i < 200; ++i) s.sql().x("INSERT INTO t VALUES (?)", {std::string(500, 'a' + i % 26)});
  });
  s.sql().q("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // The last page, a leaf of the table, overwritten on the disk.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(file)) - 4000);
    const std::string junk(3000, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  s.sql().x("PRAGMA shrink_memory");
  for (int twice = 0; twice < 2; ++twice) {
    try {
      s.sql().q("SELECT count(*), sum(length(x)) FROM t");
      ADD_FAILURE() << "the damaged page was read";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code() & 0xff, SQLITE_CORRUPT) << e.what();
      EXPECT_FALSE(disk_fault(e.code()));
    }
  }
  EXPECT_FALSE(s.disk_trouble());
}

TEST(DiskFaults, OtherErrorsAreNoDiskTrouble) {
  TempDir dir;
  Store s((dir.path() / "executor.db").string());
  s.sql().x("CREATE TABLE t (k TEXT PRIMARY KEY)");
  s.sql().x("INSERT INTO t VALUES ('a')");
  EXPECT_THROW(s.sql().x("INSERT INTO t VALUES ('a')"), DbError);
  EXPECT_THROW(s.sql().x("SELECT nothing FROM nowhere"), DbError);
  EXPECT_FALSE(s.disk_trouble());
}

}  // namespace test_disk_faults
}  // namespace executor::test
