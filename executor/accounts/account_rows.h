// The accounts table: the typed row the rest of the executor reads, the
// filters of a read, and `AccountRows`, the one code that reads and writes
// the table.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

using brokers::BrokerError;

class AccountRoles;
class Store;

// A session ending within this many seconds is "expiring".
inline constexpr double EXPIRING_S = 3600.0;

// The table the account rows alone read and write: code that walks every
// table leaves this one to them.
inline constexpr std::string_view ACCOUNTS_TABLE = "accounts";

// The broker name of paper accounts.
inline constexpr std::string_view PAPER = "paper";

// The role the service gives an account of a pair of executors: this copy
// trades it ("main") or stands by for the other ("standby"). Kept apart from
// the row, in the roles the service last sent; an account it never named is
// main.
enum class AccountRole { main, standby };

// An accounts row as the rest of the executor reads it, each column read
// once. Whole JSON rows are left to the setup file's export, which hands
// every column on.
struct AccountRow {
  std::string account_ref, broker, label, client_code, created_at;
  // A mode column that is null or holds a word other than "paper" or "live"
  // reads as paper, the column's default: such a row (an old file, an import)
  // stays readable and never places a real order by mistake.
  AccountMode mode = AccountMode::paper;
  // The mode exactly as stored: "paper", "live", or anything else for a row
  // of an old file or an import.
  std::string mode_word;
  bool enabled = false;
  bool draft = false;
  bool kill = false;
  // The quantity multiplier as stored: a number, or null (text, from an
  // old file or an import, is for the reader to refuse).
  Json multiplier;
  // The stored texts of the per-account settings map and of the broker
  // profile (JSON); empty when null or not text.
  std::string risk, profile;
  // The sealed credentials and session as stored; absent when null.
  std::optional<std::string> creds, session;
  // The India date the session was stored on; absent when null.
  std::optional<std::string> session_day;
  // Filled by `AccountRows::rows` from the stored roles; `of` leaves it main.
  AccountRole role = AccountRole::main;

  bool paper() const { return broker == PAPER; }
  bool live() const { return mode == AccountMode::live; }
  static AccountRow of(const Json& row);
};

// Which accounts rows a read returns, and in which order. Every condition
// set must hold; the default is every row in stored order.
struct AccountFilter {
  enum class Order { stored, created, created_then_ref, ref };
  bool enabled_only = false;
  // Only rows of a broker other than paper.
  bool brokers_only = false;
  // Only rows that are not drafts (a null draft flag counts as not a draft).
  bool settled_only = false;
  // Only rows whose mode is live.
  bool live_only = false;
  // Only rows of this broker.
  std::optional<std::string> broker = std::nullopt;
  Order order = Order::stored;
  // `AccountRows::rows` fills each row's role from the stored roles, one
  // more read; callers that never look at roles go without.
  bool with_roles = true;
  // Only drafts created before this time text.
  std::optional<std::string> drafts_before = std::nullopt;
  // Leaves the two large texts (risk and profile) unread: the readers of
  // every order call and price look at the keys and the session alone.
  bool without_texts = false;
  // Only the row of this account.
  std::optional<std::string> ref = std::nullopt;
};

// A sealed column's text as stored; absent when null or missing.
std::optional<std::string> sealed_text(const Json& row, const char* column);

// Every read and write of the accounts table. A write to a ref without a
// row changes nothing.
class AccountRows {
 public:
  // `roles` fills the rows' roles; it is only asked when a read wants them.
  AccountRows(Store& store, const AccountRoles& roles);
  AccountRows(const AccountRows&) = delete;
  AccountRows& operator=(const AccountRows&) = delete;

  // ---- reads
  std::optional<AccountRow> get(const std::string& ref, bool without_texts = false);
  // The account's broker, or absent when there is no such account. One
  // column only: paper order calls ask it and should stay cheap.
  std::optional<std::string> broker_of(const std::string& ref);
  std::vector<AccountRow> rows(const AccountFilter& filter = {});
  std::vector<std::string> refs(const AccountFilter& filter = {});
  // Whether any row passes the filter; reads one row at most.
  bool any(const AccountFilter& filter);
  bool exists(const std::string& ref);
  // The settled account a row of another store stands for here: a paper
  // account by its label, a broker account by its client code (any case);
  // none when nothing matches or a broker row has no code.
  std::optional<std::string> settled_match(const std::string& broker, const std::string& label,
                                           const std::string& client_code);
  // Whole stored rows (every column, sealed ones as stored), for the readers
  // that hand every column on: the setup file's export and the account list
  // inside this folder.
  std::vector<Json> export_rows(const AccountFilter& filter = {});

  // ---- writes
  void set_kill(const std::string& ref, bool on);
  // `risk` is the stored text of the account's risk map.
  void set_risk(const std::string& ref, const std::string& risk);
  void set_profile(const std::string& ref, const Json& profile);
  // A session sealed elsewhere (the other executor's, or a login's), stored
  // as it came with its day (text or null).
  void store_session(const std::string& ref, const std::string& sealed, const Json& day);
  // Sealed credentials stored, the row no longer a draft.
  void store_creds(const std::string& ref, const std::string& sealed);
  // `columns` (name, stored value) over the existing row of `ref`, or as a
  // new row when `add`. The names are the caller's, checked against the
  // table's columns.
  using Columns = std::vector<std::pair<std::string, Json>>;
  void write_columns(const std::string& ref, const Columns& columns, bool add);
  // Every text of every row that holds `needle`, through `rewrite` (true with
  // the new text in `out` when it changed), in one transaction: a reference
  // renamed here as in the other tables.
  using TextRewrite = std::function<bool(std::string_view text, std::string& out)>;
  void rewrite_texts(const std::string& needle, const TextRewrite& rewrite);
  void erase(const std::string& ref);

 private:
  Store& store_;
  const AccountRoles& roles_;
};

}  // namespace executor
