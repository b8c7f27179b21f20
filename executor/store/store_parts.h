// What the store's own files share behind its connection. Private to the
// store: it includes the raw header, which compiles only inside.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "executor/store/kv/kv.h"
#include "executor/store/raw/raw.h"

namespace executor::store_parts {

// ---- the owners of tables (owners.cpp) ----

// The owner that holds `table` in the store's list; nothing for a table on
// no list. SQLite's own tables (sqlite_master, ...) and its functions over
// the layout (pragma_table_info, ...) are the store's.
std::optional<TableOwner> holder_of(std::string_view table);
// An owner as one bit of a byte, the way a statement's tables are counted;
// the bit past the owners' is a table on no list.
inline std::uint8_t holder_bit(TableOwner who) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(who)); }
inline constexpr std::uint8_t UNLISTED = 1u << 7;
static_assert(TABLE_OWNERS < 8);
// The bits of the owners whose tables `who` may reach.
inline std::uint8_t reach_of(TableOwner who) { return who == TableOwner::every ? std::uint8_t{0xFF} : holder_bit(who); }

// What SQLite names for one statement as it compiles it: every table it
// reads or writes, triggers included.
struct Reach {
  struct Table {
    std::string name;
    bool written = false;
  };
  std::vector<Table> tables;
  // The tables it inserts into, updates or deletes from (for a change of
  // the layout, SQLite's schema table as well).
  std::vector<std::string> writes;
  // Whether it changes the layout: SQLite then reads and writes its schema
  // table itself, on behalf of the table the statement names.
  bool layout = false;
  // The bits of the owners that hold its tables, and UNLISTED for a table on
  // no list; set by seal().
  std::uint8_t holders = 0;

  // Notes what SQLite asks of the authorizer while it compiles; the table
  // the action reaches, if any.
  const char* note(int action, const char* first, const char* second);
  // The bit of the owner of one of its tables; none for a function over
  // values read as a table (json_each), nor for SQLite's schema table where
  // SQLite reads or writes it itself.
  std::uint8_t holder(std::string_view table) const;
  void seal();
  // The sentence that refuses its run by `who`, naming the first table it
  // reaches outside `who`'s own, that table's owner and `who`.
  std::string breach_words(TableOwner who) const;
};

// Whether the statement, past blanks and comments, starts with one of
// `words` (in any letter case).
bool starts_with_word(std::string_view sql, std::initializer_list<std::string_view> words);

// Moves `count` up to `to`, never down, whichever thread moved it last.
inline void raise_to(std::atomic<std::uint64_t>& count, std::uint64_t to) {
  std::uint64_t now = count.load();
  while (now < to && !count.compare_exchange_weak(now, to)) {
  }
}

// Creates a missing file readable by this user alone (see store.cpp).
void create_owner_only(const std::string& path);

// The checks of the file itself (see file_checks.cpp): before the first
// write of an open, and when a damaged page may be the disk's doing.
void check_openable(sqlite3* db, const std::string& path);
bool checks_damaged(const std::string& path);

// Rows of the key-value map changed through this connection, counted by the
// family of their key: the text before the key's first ':', or the whole key
// without one. Families share a slot when their names hash alike, which
// only makes a cache read again. A change made while no family is named (a
// statement of a home's own, a format step) is counted for every family.
struct KeyWrites {
  static constexpr std::size_t SLOTS = 1024;
  std::array<std::uint64_t, SLOTS> by_family{};
  std::uint64_t unnamed = 0;
  // The slot of the key-value call's own statement under way, if any; set
  // and cleared under the store's lock, so no other statement runs between.
  std::optional<std::size_t> naming;
  static std::size_t slot(std::string_view key_or_prefix);
  void count() { naming ? ++by_family[*naming] : ++unnamed; }
};

// The key-value map over the store's statement functions (see store_kv.cpp):
// it names the family of each of its writes in `writes`, and `moves_all`
// gives what moves every table's version at once.
std::unique_ptr<KeyValues> key_values(RawSql& sql, KeyWrites& writes, std::function<std::uint64_t()> moves_all);

// One thread that syncs the log for the requests made on the connection's
// thread, in their order: a request made while a sync runs waits for the
// next one, which covers every commit counted by the time it begins, and
// the requests behind it that it covered are answered without a sync.
class LogSyncer {
 public:
  using Job = std::function<void()>;
  LogSyncer() : thread_([this] { run(); }) {}
  // Runs what was asked before it goes.
  ~LogSyncer() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void add(Job job) {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// The log's length, in pages, at which the checkpointer copies it into the
// file, and past which writes wait for that copy between transactions
// (Checkpointer in store.cpp). Each copy ends in a log that starts afresh,
// and the commit that starts it syncs the log's new header on the writer's
// thread: at 1,000 pages a flood of alerts did that some 150 times a minute
// on the loop, where one slow sync held every request. Higher marks make
// fewer of them, but a start after a crash reads the whole log back before
// it serves, about 50 us a page here: 4,000 pages keep that start within
// about a third of a second.
inline constexpr int LOG_COPY_PAGES = 4000;
inline constexpr int LOG_BOUND_PAGES = 4 * LOG_COPY_PAGES;

}  // namespace executor::store_parts
