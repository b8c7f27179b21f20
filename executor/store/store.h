// The one path to the SQLite database: a single autocommit connection (WAL,
// synchronous FULL) behind a re-entrant lock, so every statement is on disk
// when it returns. Callers write their own SQL and bind values through "?";
// each text is compiled once and its statement kept for the next call.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"

// The connection's types, known by name only: nothing outside the store
// reaches the connection itself.
struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace executor {

// A row as a map from column name (as the query names it) to value; values
// keep SQLite's storage class: integer, real, text, null (blobs as binary).
using Row = Json;
// Values bound to the "?" placeholders in order: null, bool (as 0/1),
// integers, reals, text or binary.
using Args = std::vector<Json>;

// An error reported by the database, carrying its own message.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code.
  int code() const { return code_; }

 private:
  int code_;
};

// Why the disk failed the store: it is full, the file or its folder is
// read-only, or a read, write or sync of the file failed (a dying disk, a
// lost volume).
enum class DiskFault { Full, ReadOnly, Failing };
// The fault behind an SQLite result code (extended or primary), when it is
// one of those; a busy lock, a constraint or a damaged file is none (the
// store reports a damaged page it meets while the disk fails as
// SQLITE_IOERR_CORRUPTFS, see Store).
std::optional<DiskFault> disk_fault(int code);
// What is wrong with the disk, after "the disk of <file>": "is full", "is
// read-only", "fails to read or write".
const char* disk_words(DiskFault fault);

// Writes failing since `since` (ISO time), for the reason `fault`; the
// database's own words in `error`.
struct DiskTrouble {
  DiskFault fault;
  std::string since;
  std::string error;
};

// The signed-in user of the web request being handled; empty for background
// work. Only Store::audit reads it. The value is per thread: set it with a
// Scope around work that does not suspend, and set it again after resuming.
class UserContext {
 public:
  static constexpr const char* name = "executor_user";
  const std::string& get() const;

  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    friend class UserContext;
    explicit Scope(std::string previous) : previous_(std::move(previous)) {}
    std::string previous_;
  };
  // Sets the user until the returned scope ends, then restores the earlier one.
  [[nodiscard]] Scope set(std::string user);
};
extern UserContext CURRENT_USER;

// The data format this build reads and writes.
inline constexpr int SCHEMA_VERSION = 6;

// Optional fields of a traffic row, with their stored defaults.
struct TrafficFields {
  std::string source{};
  std::string strategy{};
  std::string kind{};
  std::optional<int64_t> seq{};
  std::string alert_id{};
  std::string status = "ok";
  std::optional<Json> detail{};
  std::string ip{};
  int64_t size = 0;
};

// The current result row of a statement, read in place: valid only during
// the call it is handed to.
class Cells {
 public:
  explicit Cells(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // A value's storage class, numbered as SQLite numbers them.
  enum class Type { integer = 1, real = 2, text = 3, blob = 4, null = 5 };
  Type type(int i) const;
  std::int64_t integer(int i) const;
  std::string_view text(int i) const;
  // The column as `Store::q` gives it in a row.
  Json value(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

class Sql;
class KeyValues;
// The store's parts behind its connection, defined with it.
namespace store_parts {
class Statements;
class Checkpointer;
class LogSyncer;
struct KeyWrites;
}  // namespace store_parts

// Who runs a statement: the owner of the tables it may touch. Each table
// has one owner in the store's list (owners.cpp): the key-value map's
// table is the map's own, the trading day's tables the ledger's, the
// accounts the account rows', the sessions the session store's, the paper
// books the paper exchange's, and the journals and SQLite's own tables the
// store's. `every` reaches them all: the tests and benchmarks, which seed
// and read the database directly, and the one operation over every table
// (Sql::rewrite_everywhere).
enum class TableOwner : std::uint8_t { map, store, ledger, accounts, sessions, paper, every };
inline constexpr std::size_t TABLE_OWNERS = 7;
// The statement functions of one owner of tables: only the statement
// functions' header defines one, for the owner its library compiles as
// (EXECUTOR_TABLE_OWNER), so a file takes its own library's door alone.
template <TableOwner>
struct TableDoor;
namespace test {
struct StorePeer;
}  // namespace test

class Store {
 public:
  // Opens (or creates) the database, creates missing tables and brings the
  // data to SCHEMA_VERSION, or refuses a newer, damaged or unwritable file.
  // A new file's set-up is durable with the first synced commit or
  // sync_log() after it; a power cut before then leaves a file without
  // tables, which the next open sets up again.
  explicit Store(std::string path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string path;

  // The statement functions as an owner of every table, for the tests and
  // the benchmarks alone: the test harness defines this (tests/support), so
  // a production program that calls it does not link. The owners of tables
  // run theirs through their own door (own_sql in executor/store/sql/sql.h,
  // a header in a library only owners link, so a statement written anywhere
  // else fails to compile); everyone else asks an owner through its typed
  // functions.
  Sql& sql();
  // What `Sql::each` hands each result row to.
  using Each = std::function<void(const Cells&)>;

  // Runs `body` as one transaction under the lock: BEGIN IMMEDIATE, COMMIT
  // when it returns. Any exception (cancellation included) rolls every
  // statement of `body` back and is rethrown. Called inside a transaction
  // the caller already holds, it runs as a savepoint of that transaction,
  // so only its own statements are rolled back.
  void transaction(const std::function<void()>& body);
  // Runs `body` under the lock with its commits unsynced (SQLite's
  // synchronous NORMAL): each is in the log when it returns, and on disk
  // with the next synced commit, since the log's frames become durable in
  // their order. For a commit that may be lost with a power cut as long as
  // everything after it is, up to the next one that must be on disk.
  // Inside a transaction, or inside another `unsynced`, it just runs: the
  // outer commit decides.
  void unsynced(const std::function<void()>& body);
  // Makes every commit so far durable with one sync of the log, which covers
  // the unsynced commits since the last synced one; nothing to do when there
  // are none. Callers that made several commits unsynced, or that wait
  // together, share it. DbError when the sync fails: the commits may then
  // be lost with a power cut, so nobody may be told they were made.
  void sync_log();
  // Makes every commit so far durable as sync_log does, but with the sync on
  // a thread of the store's own, so that the calling thread goes on using
  // the connection (other requests' writes among them) while the disk
  // works. `done` is called on that thread once the commits are durable,
  // with null, or with the sync's DbError when they may be lost with a power
  // cut; requests that wait together share one sync. With nothing unsynced,
  // or before the log was ever synced by the connection's user, it is done
  // on the calling thread and `done` called there before returning.
  using SyncDone = std::function<void(std::exception_ptr)>;
  void sync_log_apart(SyncDone done);
  // Whether every commit so far is durable.
  bool log_durable() const { return durable_.load() >= commits_.load(); }
  // Runs `body` under the lock as one read transaction, so that its reads
  // see one moment of the file and the lock and the file's change count are
  // taken once for all of them. A write inside it is committed at its end,
  // as it would have been on its own. Inside a transaction it just runs.
  void read(const std::function<void()>& body);
  // Whether another thread is using the connection now, for callers that
  // would rather skip their write than wait for it.
  bool busy();
  // Hands the pages the connection keeps cached back to the allocator;
  // those needed later are read from the file again. For the moment after
  // which most of them are of no more use: a new trading day's first save,
  // once the last day's rows have gone. (The checkpoints' own connection
  // reads the log, not pages: its cache stays a few pages.)
  void release_cache();
  // How many transactions or savepoints were rolled back since opening, so
  // that a cache of what the rows held can tell it may have been undone.
  std::uint64_t rollbacks() const { return rollbacks_.load(); }
  // A number that changes whenever the rows of `table` may have changed: a
  // write to it through this connection, a rollback, or a commit by another
  // connection. A cache of a table's rows keeps the number it was filled at.
  std::uint64_t version(std::string_view table);
  // Lets one look at the other connections' commits serve the callers on the
  // event loop for the rest of its turn: `after_turn` queues the forgetting
  // of that look behind the handlers already queued. A caller off the loop
  // (`on_loop` false) looks afresh every time.
  using AfterTurn = std::function<void(std::function<void()>)>;
  void glance_per_turn(std::function<bool()> on_loop, AfterTurn after_turn);
  // Rows of one table up to a rowid that a reader keeps something of (counts
  // of them, say) between reads. `intact` holds until one of them may have
  // changed or gone: an update, a delete or an insert at or below `upto`
  // through this connection, a replacing insert, a write SQLite leaves
  // unreported, a rollback, or another connection's commit. Rows added
  // above `upto` leave it intact, so the reader adds only those.
  struct HeldRows {
    std::string table;
    std::int64_t upto = -1;
    bool touched = true;
    std::uint64_t shared = 0;
  };
  // A hold on `table`'s rows, watched while the caller keeps it; it holds
  // none until `hold_upto`.
  std::shared_ptr<HeldRows> hold_rows(std::string table);
  // From now on, holds the rows up to `upto` as they are.
  void hold_upto(HeldRows& held, std::int64_t upto);
  bool intact(const HeldRows& held);

  // The key-value map's calls, for the homes of its keys alone: their
  // header (executor/store/kv/kv.h) is in a library only the homes link, so
  // a key written anywhere else fails to compile, as a statement does.
  KeyValues& kv() { return *kv_; }

  void audit(const std::string& who, const std::string& what,
             const std::optional<Json>& detail = std::nullopt);
  void traffic(const std::string& channel, const std::string& direction, const std::string& platform,
               const TrafficFields& fields = {});

  // While the disk refuses writes: since when and why. Set by the first write
  // that fails for one of the DiskFault reasons, cleared by the first that
  // is committed after it. Kept in memory: the database is what fails.
  std::optional<DiskTrouble> disk_trouble();
  // Reads the file's first bytes from the disk, past the pages the
  // connection keeps in memory: a disk that failed since the last statement
  // that reached it is then noted as a failed read would be. Answers from
  // memory alone would otherwise never meet the fault.
  void look_at_disk();
  // The folder that holds the database file.
  std::string folder() const;

  // Whether the file holds any table at all.
  bool has_tables();
  // Whether the file's layout holds the table, or the trigger, `name`.
  bool has_table(std::string_view name);
  bool has_trigger(std::string_view name);
  // The names of `table`'s columns in their stored order. The name comes
  // from code and must be an identifier.
  std::vector<std::string> columns(std::string_view table);

  // Brings the stored format to SCHEMA_VERSION (backup first) or refuses it.
  void migrate(bool fresh);
  // Copies the whole database to backups/executor-<local time>-<label>.db
  // beside the database file; returns the copy's path.
  std::string backup(const std::string& label);

 private:
  // Serialises every use of db; `transaction` holds it for a whole transaction.
  std::recursive_mutex lock;
  sqlite3* db = nullptr;
  // The store's own statements, as the owner of its journals and of
  // SQLite's tables.
  std::vector<Row> q(std::string_view sql, const Args& args = {});
  std::optional<Row> one(std::string_view sql, const Args& args = {});
  int64_t x(std::string_view sql, const Args& args = {});
  void each(std::string_view sql, const Args& args, const Each& row);
  void upsert(TableOwner who, std::string_view table, const Json& row, std::string_view key);
  bool has_object(std::string_view type, std::string_view name);
  // The statement functions behind Sql, one door for each owner of tables,
  // reached through TableDoor (and the tests' peer) alone.
  template <TableOwner>
  friend struct TableDoor;
  friend struct test::StorePeer;
  Sql& door(TableOwner who) { return *doors_[static_cast<std::size_t>(who)]; }
  std::array<std::unique_ptr<Sql>, TABLE_OWNERS> doors_;
  // The key-value map's changes by family of keys, as the update hook counts them.
  std::unique_ptr<store_parts::KeyWrites> kv_writes_;
  std::unique_ptr<KeyValues> kv_;
  std::atomic<std::uint64_t> rollbacks_{0};
  // Row changes per table, as SQLite reports them; writes it leaves
  // unreported (a whole table emptied at once) count for every table.
  std::map<std::string, std::uint64_t, std::less<>> table_writes_;
  std::uint64_t reported_ = 0, unreported_ = 0;
  // Inside transaction(), which holds the write lock from BEGIN IMMEDIATE on;
  // the other connections' data version as read once in it.
  bool writing_ = false;
  // Inside read(): no other connection's commit becomes visible until it ends.
  bool reading_ = false;
  std::optional<std::uint64_t> others_in_transaction_;
  // The other connections' data version as looked at in this turn of the
  // loop, until the turn's queued forgetting clears `kept`.
  struct Glance {
    std::atomic<bool> kept{false};
    std::uint64_t others = 0;
  };
  std::shared_ptr<Glance> glance_;
  std::function<bool()> on_loop_;
  AfterTurn after_turn_;
  std::uint64_t others_now();
  std::uint64_t others_this_turn();
  std::optional<DiskTrouble> trouble_;
  // Set while trouble_ is: the connection's change count when its
  // transaction began, so that a commit that wrote nothing clears nothing.
  std::atomic<bool> troubled_{false};
  // Inside `unsynced`.
  bool unsynced_now_ = false;
  // The commits made so far, and how many of them are durable: a synced
  // commit, or a sync of the log begun after a commit, covers it and every
  // one before it. The syncing thread reads and moves them too.
  std::atomic<std::uint64_t> commits_{0}, durable_{0};
  // The log's file once synced by the connection's user: SQLite's unix layer
  // syncs the folder too at the first sync of a file it created, and clears
  // a flag of the file's then, which another thread's sync would race with.
  const sqlite3_file* log_synced_here_ = nullptr;
  // The log's file, through the layer the connection uses; DbError when
  // there is none.
  sqlite3_file* log_file();
  // Syncs `log` for every commit counted by now, unless they are durable by
  // then; throws DbError (noted as a disk fault) when the sync fails.
  void sync_log_file(sqlite3_file* log);
  // Sets the connection's syncing of commits through a kept compilation of
  // the setting: `unsynced` changes it twice for each of its commits. A
  // failure is left unsaid, as the callers' own rule needs.
  void set_synchronous(bool full) noexcept;
  std::int64_t changes_at_begin_ = 0;
  void note_failure(const DbError& e);
  // A damaged page that the disk, not the file, is to blame for, as a disk
  // fault; set once a fresh check finds the file itself damaged.
  std::optional<DbError> read_fault(const DbError& e);
  bool checked_damaged_ = false;
  std::uint64_t others_seen_ = 0;  // the other connections' data version at the last look that worked
  void note_success(std::string_view sql, bool was_autocommit, std::int64_t changes_before);
  std::vector<std::weak_ptr<HeldRows>> held_;
  // What moves every table's version at once: unreported writes, rollbacks
  // and other connections' commits.
  std::uint64_t shared_changes();
  static void on_update(void* self, int op, const char* db, const char* table, long long rowid);
  int64_t run(TableOwner who, std::string_view sql, const Args& args, std::vector<Row>* rows,
              const Each* each = nullptr);
  using Statements = store_parts::Statements;
  using Checkpointer = store_parts::Checkpointer;
  // Compiled statements by their text; used under `lock`.
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<Checkpointer> checkpointer_;
  using LogSyncer = store_parts::LogSyncer;
  // Started by the first sync_log_apart that goes to it; ended before the
  // connection closes.
  std::unique_ptr<LogSyncer> syncer_;
};

}  // namespace executor
