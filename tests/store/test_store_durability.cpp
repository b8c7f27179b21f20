// What a commit returned from is in the file for other connections, after a
// crash and after another connection's commits, whatever this connection
// rolled back meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "executor/store/store.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/power_cut.h"
#include "tests/support/support.h"

using namespace executor;
namespace fs = std::filesystem;

namespace test_store_durability {

std::string value_of(int i, std::size_t size) {
  std::string v = "v" + std::to_string(i) + ":";
  while (v.size() < size) v += static_cast<char>('a' + (v.size() * 7 + static_cast<std::size_t>(i)) % 26);
  return v;
}

// A connection of SQLite's own, as another process has.
class Other {
 public:
  explicit Other(const fs::path& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      throw std::runtime_error("open failed");
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Other() { sqlite3_close_v2(db_); }
  std::vector<Row> q(const std::string& text, const Args& args = {}) { return sql::query(db_, text, args); }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<Row> read_other(const fs::path& path, const std::string& sql) {
  return Other(path, SQLITE_OPEN_READONLY).q(sql);
}

// Without a sync at commit nothing else makes the log's bytes go out.
constexpr const char* SYNC_SETTINGS[] = {"OFF", "NORMAL", "FULL"};

TEST(StoreDurability, AnotherConnectionReadsEachCommitAtOnce) {
  test::TempDir dir;
  const fs::path path = dir.path() / "executor.db";
  Store store(path.string());
  // One row, a few rows, and a transaction larger than one write call; each
  // round writes values of its own.
  int round = 0;
  for (int rows : {1, 5, 200})
    for (const char* sync : SYNC_SETTINGS) {
      SCOPED_TRACE(sync);
      store.sql().x(std::string("PRAGMA synchronous=") + sync);
      const int base = 1000 * ++round;
      store.transaction([&] {
        for (int i = 0; i < rows; ++i) store.kv().put_text("k" + std::to_string(i), value_of(base + i, 2000));
      });
      const auto got = read_other(path, "SELECT k, v FROM kv WHERE k LIKE 'k%' ORDER BY CAST(substr(k, 2) AS INTEGER)");
      ASSERT_GE(got.size(), static_cast<std::size_t>(rows));
      for (int i = 0; i < rows; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)]["v"], value_of(base + i, 2000)) << rows;
    }
}

TEST(StoreDurability, ACommitIsOnDiskWhenTheProcessDiesRightAfterIt) {
  test::TempDir dir;
  for (const char* sync : SYNC_SETTINGS) {
    SCOPED_TRACE(sync);
    const fs::path path = dir.path() / (std::string(sync) + ".db");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        Store store(path.string());
        store.sql().x(std::string("PRAGMA synchronous=") + sync);
        // A small cache makes the large transactions spill frames before
        // their commit; the one that fails must leave nothing behind.
        store.sql().x("PRAGMA cache_size=20");
        store.transaction([&] {
          for (int i = 0; i < 3000; ++i) store.kv().put_text("c" + std::to_string(i), value_of(i, 2000));
        });
        try {
          store.transaction([&] {
            for (int i = 0; i < 3000; ++i) store.kv().put_text("c" + std::to_string(i), "gone");
            throw std::runtime_error("undone");
          });
        } catch (const std::runtime_error&) {
        }
        // Written again past what the undone one wrote, then one more row at
        // the end of the log.
        store.transaction([&] {
          for (int i = 0; i < 3000; ++i) store.kv().put_text("c" + std::to_string(i), value_of(i + 7, 2000));
        });
        store.kv().put_text("last", "kept");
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

TEST(StoreDurability, ARollbackThatSpilledKeepsWhatAnotherConnectionCommittedMeanwhile) {
  test::TempDir dir;
  const fs::path path = dir.path() / "executor.db";
  auto store = std::make_unique<Store>(path.string());
  auto other = std::make_unique<Other>(path);
  // A small cache makes the transaction write its pages into the log before
  // it ends; it is then rolled back, and the log's end is free again.
  store->sql().x("PRAGMA cache_size=20");
  store->kv().put_text("before", "1");
  // The log just copied into the file, as the checkpointer leaves it: the
  // rollback then reads the pages it undoes from the file, not the log.
  store->sql().x("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_THROW(store->transaction([&] {
    for (int i = 0; i < 300; ++i) store->kv().put_text("gone" + std::to_string(i), value_of(i, 2000));
    throw std::runtime_error("undone");
  }),
               std::runtime_error);
  // The other connection commits as much into that free end, and then the
  // store reads and writes again.
  other->q("INSERT INTO kv(k, v) VALUES ('other', '\"kept\"')");
  other->q("INSERT INTO kv(k, v) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
           "SELECT 'o' || i, hex(randomblob(1000)) FROM n");
  EXPECT_EQ(store->kv().get("other", "missing"), "kept");
  store->kv().put_text("after", "2");

  auto check = [&] {
    EXPECT_EQ(read_other(path, "PRAGMA integrity_check").at(0)["integrity_check"], "ok");
    const auto rows = read_other(path, "SELECT k, v FROM kv WHERE k IN ('before', 'other', 'after') ORDER BY k");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["v"], "2");
    EXPECT_EQ(rows[1]["v"], "1");
    EXPECT_EQ(rows[2]["v"], "\"kept\"");
    EXPECT_EQ(read_other(path, "SELECT COUNT(*) AS n FROM kv WHERE k LIKE 'o%' AND length(v) = 2000").at(0)["n"], 300);
    EXPECT_TRUE(read_other(path, "SELECT k FROM kv WHERE k LIKE 'gone%'").empty());
  };
  {
    SCOPED_TRACE("both connections still open");
    check();
  }
  other.reset();
  store.reset();
  {
    SCOPED_TRACE("both closed");
    check();
  }
}

// A child commits rows, each of its own number, and reports each number once
// its commit has returned; the parent kills it at a random moment. Every
// reported row must be in the file, the file whole, and the next run goes on
// where the last one stopped.
TEST(StoreDurability, EveryReportedCommitSurvivesAKillAtAnyMoment) {
  test::TempDir dir;
  const fs::path path = dir.path() / "executor.db";
  std::mt19937 random(20261218);
  std::set<int> reported;
  int next = 0;
  constexpr int KILLS = 12;
  for (int kill = 0; kill < KILLS; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      try {
        Store store(path.string());
        std::mt19937 mine(static_cast<unsigned>(kill));
        for (int n = next;; ++n) {
          // Now and then a large transaction that spills into the log and is
          // rolled back, between commits of one row, or of several with a
          // large value that carry the log past its copy mark.
          if (mine() % 7 == 0) {
            store.sql().x("PRAGMA cache_size=20");
            try {
              store.transaction([&] {
                for (int i = 0; i < 100; ++i) store.kv().put_text("gone" + std::to_string(i), value_of(i, 3000));
                throw std::runtime_error("undone");
              });
            } catch (const std::runtime_error&) {
            }
            store.sql().x("PRAGMA cache_size=-16384");
          }
          store.transaction([&] {
            store.kv().put_text("r" + std::to_string(n), value_of(n, mine() % 2 ? 100 : 6000));
            store.sql().x("INSERT INTO audit(ts, who, what) VALUES ('t', 'test', ?)", {std::to_string(n)});
          });
          const std::string line = std::to_string(n) + "\n";
          if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(pipe_fds[1]);
    // Past the store's opening, into its commits: the kill comes at a random
    // moment after the first commit was reported.
    std::string text;
    char buf[4096];
    for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // Only whole lines: a number is reported once its line is whole.
    std::size_t whole = text.rfind('\n');
    std::size_t at = 0;
    while (whole != std::string::npos && at <= whole) {
      const std::size_t nl = text.find('\n', at);
      const int n = std::stoi(text.substr(at, nl - at));
      reported.insert(n);
      next = std::max(next, n + 1);
      at = nl + 1;
    }

    ASSERT_EQ(read_other(path, "PRAGMA integrity_check").at(0)["integrity_check"], "ok");
    std::set<int> stored, audited;
    for (const Row& r : read_other(path, "SELECT k, v FROM kv WHERE k LIKE 'r%'")) {
      const int n = std::stoi(r["k"].get<std::string>().substr(1));
      stored.insert(n);
      EXPECT_EQ(r["v"].get<std::string>().substr(0, std::to_string(n).size() + 2), "v" + std::to_string(n) + ":");
    }
    for (const Row& r : read_other(path, "SELECT what FROM audit WHERE who='test'"))
      audited.insert(std::stoi(r["what"].get<std::string>()));
    EXPECT_EQ(stored, audited) << "a transaction was split";
    for (int n : reported) ASSERT_TRUE(stored.contains(n)) << "reported commit " << n << " is lost";
    EXPECT_TRUE(read_other(path, "SELECT k FROM kv WHERE k LIKE 'gone%'").empty());
    // A commit that was under way when the kill came may be there unreported;
    // the next run starts past it.
    if (!stored.empty()) next = std::max(next, *stored.rbegin() + 1);
  }
  EXPECT_GT(reported.size(), static_cast<std::size_t>(KILLS)) << "the children hardly committed";
}

// A store on a file layer that records its writes and syncs.
struct RecordedStore {
  test::PowerCut power;
  test::TempDir dir;
  std::optional<Store> store;
  RecordedStore() {
    auto opening = power.opening();
    store.emplace((dir.path() / "executor.db").string());
  }
};

// Which of `keys` a restart finds after a cut at `moment` that loses every
// page written since its file's last sync.
std::vector<std::string> kept_at(const test::PowerCut& power, std::size_t moment, const std::vector<std::string>& keys) {
  test::TempDir out;
  power.cut(moment, test::PowerCut::Fate::lost, out.path());
  Store after((out.path() / "executor.db").string());
  std::vector<std::string> kept;
  for (const std::string& k : keys)
    if (!after.kv().get(k).is_null()) kept.push_back(k);
  return kept;
}

// A commit left unsynced is not on disk by itself: a power cut before the
// next sync takes it, the next synced commit makes it durable, and the
// commits after it are synced again.
TEST(StoreDurability, AnUnsyncedCommitIsDurableWithTheNextSyncedOne) {
  RecordedStore recorded;
  test::PowerCut& power = recorded.power;
  std::optional<Store>& store = recorded.store;
  store->kv().put("a", 1);
  const std::size_t unsynced_from = power.moment();
  store->unsynced([&] { store->kv().put("b", 2); });
  const std::size_t unsynced_to = power.moment();
  store->kv().put("c", 3);
  power.stop();
  std::optional<std::size_t> next_sync;
  for (std::size_t s : power.syncs()) {
    EXPECT_FALSE(s >= unsynced_from && s < unsynced_to) << "the unsynced commit synced";
    if (s >= unsynced_to && !next_sync) next_sync = s;
  }
  ASSERT_TRUE(next_sync) << "the commit after it was not synced";
  struct Case {
    std::string name;
    std::size_t moment;
    std::vector<std::string> keys;  // what a restart finds
  };
  const std::vector<Case> cases = {
      {"right after the unsynced commit", unsynced_to, {"a"}},
      {"just before the next sync", *next_sync, {"a"}},
      {"just after it", *next_sync + 1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_at(power, c.moment, {"a", "b", "c"}), c.keys) << c.name;
}

// Commits left unsynced, one inside another's scope among them, are made
// durable by one sync of the log; with nothing left unsynced, or once a
// synced commit has covered them, the call syncs nothing.
TEST(StoreDurability, OneSyncOfTheLogMakesTheUnsyncedCommitsDurable) {
  RecordedStore recorded;
  test::PowerCut& power = recorded.power;
  std::optional<Store>& store = recorded.store;
  store->kv().put("a", 1);
  const std::size_t unsynced_from = power.moment();
  store->unsynced([&] {
    store->unsynced([&] { store->kv().put("b", 2); });
    store->kv().put("c", 3);
  });
  const std::size_t unsynced_to = power.moment();
  store->sync_log();
  const std::size_t synced = power.moment();
  store->sync_log();
  const std::size_t again = power.moment();
  store->unsynced([&] { store->kv().put("d", 4); });
  store->kv().put("e", 5);
  const std::size_t covered = power.moment();
  store->sync_log();
  const std::size_t last = power.moment();
  power.stop();
  auto syncs_in = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t s : power.syncs()) n += s >= from && s < to;
    return n;
  };
  EXPECT_EQ(syncs_in(unsynced_from, unsynced_to), 0U) << "an unsynced commit synced";
  EXPECT_EQ(syncs_in(unsynced_to, synced), 1U);
  EXPECT_EQ(syncs_in(synced, again), 0U) << "nothing was left to sync";
  EXPECT_EQ(syncs_in(covered, last), 0U) << "the synced commit had covered the one before it";
  struct Case {
    std::string name;
    std::size_t moment;
    std::vector<std::string> keys;  // what a restart finds
  };
  const std::vector<Case> cases = {
      {"before the sync of the log", unsynced_to, {"a"}},
      {"after it", synced, {"a", "b", "c"}},
      {"after the synced commit", covered, {"a", "b", "c", "d", "e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_at(power, c.moment, {"a", "b", "c", "d", "e"}), c.keys) << c.name;
}

// The log synced on the store's own thread while this one goes on writing:
// the requests made together share one sync, which makes every commit made
// before them durable by the time they are answered; the commits made
// meanwhile wait for the next request's sync.
TEST(StoreDurability, TheLogSyncedApartWhileWritesGoOn) {
  RecordedStore recorded;
  test::PowerCut& power = recorded.power;
  std::optional<Store>& store = recorded.store;
  store->kv().put("a", 1);
  store->unsynced([&] { store->kv().put("b", 2); });
  std::mutex mu;
  std::set<std::thread::id> syncing;
  power.watch([&](std::size_t) {
    std::lock_guard guard(mu);
    syncing.insert(std::this_thread::get_id());
  });
  const std::size_t asked = power.moment();
  std::atomic<int> answered{0};
  std::vector<std::size_t> answers(4);
  auto ask = [&] {
    store->sync_log_apart([&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      answers[static_cast<std::size_t>(answered.load())] = power.moment();
      ++answered;
    });
  };
  auto wait_for = [&](int n) {
    for (int i = 0; i < 10000 && answered.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(answered.load(), n);
  };
  for (int i = 0; i < 3; ++i) ask();
  std::vector<std::string> meanwhile;
  // Fewer than fill the log: its restart would sync on this thread.
  for (int i = 0; i < 200 && answered.load() < 3; ++i) {
    meanwhile.push_back("w" + std::to_string(i));
    store->unsynced([&] { store->kv().put(meanwhile.back(), i); });
  }
  wait_for(3);
  const std::size_t written = power.moment();
  ask();
  wait_for(4);
  power.watch(nullptr);
  power.stop();
  auto syncs_in = [&](std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t s : power.syncs()) n += s >= from && s < to;
    return n;
  };
  EXPECT_EQ(syncs_in(asked, answers[2]), 1U) << "the requests made together were not shared";
  EXPECT_EQ(syncs_in(written, answers[3]), 1U);
  EXPECT_TRUE(!syncing.empty() && !syncing.count(std::this_thread::get_id())) << "not synced on a thread apart";
  EXPECT_EQ(kept_at(power, asked, {"a", "b"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(kept_at(power, answers[0], {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> all = {"a", "b"};
  all.insert(all.end(), meanwhile.begin(), meanwhile.end());
  EXPECT_EQ(kept_at(power, answers[3], all), all) << "a commit made meanwhile was lost";
}

}  // namespace
