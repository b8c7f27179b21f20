// A disk that refuses the database's writes: the store says so until a write
// is on disk again, and loses nothing it had taken.
#include <gtest/gtest.h>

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
    {"a statement on its own", [](Store& s) { s.put("after", 2); }},
    {"a transaction", [](Store& s) { s.transaction([&] { s.put("after", 2); }); }},
};

TEST(DiskFaults, AreKeptUntilAWriteIsCommittedAndLoseNothingTaken) {
  for (const Fault& f : FAULTS) {
    for (const auto& [how, write] : WRITES) {
      SCOPED_TRACE(std::string(f.name) + ", cleared by " + how);
      FullDisk disk;
      TempDir dir;
      Store s((dir.path() / "executor.db").string());
      s.put("before", 1);
      EXPECT_FALSE(s.disk_trouble());

      f.start(s, disk);
      try {
        s.transaction([&] { s.put("lost", 1); });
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
      EXPECT_EQ(s.get("before"), 1);
      s.read([&] { EXPECT_TRUE(s.get("lost").is_null()); });
      EXPECT_TRUE(s.disk_trouble());
      EXPECT_THROW(s.put("lost", 1), DbError);

      f.end(s, disk);
      EXPECT_TRUE(s.disk_trouble()) << "cleared before any write";
      write(s);
      EXPECT_FALSE(s.disk_trouble());
      EXPECT_EQ(s.get("before"), 1);
      EXPECT_EQ(s.get("after"), 2);
      EXPECT_TRUE(s.get("lost").is_null());
    }
  }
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
