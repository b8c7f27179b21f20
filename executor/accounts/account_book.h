// The account book: the one owner of account rows, their sealed credentials
// and daily sessions, the roles the service assigns, the driver account a
// broker call gets, how a session stands, the funds health of each account,
// and the changes to rows (save, merge, delete, drafts, the paper account).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/wall_clock.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/util.h"

namespace executor {

using brokers::BrokerError;

class Store;
class Vault;
namespace test {
struct AccountsTestPeer;
}

// kv key prefix, followed by the account ref, marking a logout the user asked for.
inline constexpr std::string_view LOGOUT_KEY = "logged_out:";
// kv key prefix, followed by the account ref: the stored credential tokens
// of that account that the vault's key did not open when a save or merge
// replaced them, oldest first, so that the original key can still open them.
inline constexpr std::string_view ASIDE_KEY = "creds_aside:";
// A session ending within this many seconds is "expiring".
inline constexpr double EXPIRING_S = 3600.0;

// The table the account book alone reads and writes: code that walks every
// table leaves this one to the book.
inline constexpr std::string_view ACCOUNTS_TABLE = "accounts";

// The broker name of paper accounts.
inline constexpr std::string_view PAPER = "paper";

// The role the service gives an account of a pair of executors: this copy
// trades it ("main") or stands by for the other ("standby"). Kept apart from
// the row, in the roles the service last sent; an account it never named is
// main.
enum class AccountRole { main, standby };

// An accounts row as the rest of the executor reads it, each column read
// once. Whole JSON rows are left to the setup file's export and the pair's
// state, which hand every column on.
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
  // Filled by `AccountBook::rows` from the stored roles; `of` leaves it main.
  AccountRole role = AccountRole::main;

  bool paper() const { return broker == PAPER; }
  bool live() const { return mode == AccountMode::live; }
  static AccountRow of(const Json& row);
};

// Which accounts rows a read of the book returns, and in which order. Every
// condition set must hold; the default is every row in stored order.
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
  // `AccountBook::rows` fills each row's role from the stored roles, one
  // more read; callers that never look at roles go without.
  bool with_roles = true;
};

// How a broker login stands, as `session_info` reports it in "status".
enum class SessionStatus { valid, expiring, expired, logged_out };
std::string_view text(SessionStatus s);
// The status of a `session_info` map; a map without a known word is logged out.
SessionStatus status_of(const Json& session_info);
// The one rule for "this session may trade": valid or expiring.
bool may_trade(SessionStatus s);

// A sealed column's text as stored; absent when null or missing.
std::optional<std::string> sealed_text(const Json& row, const char* column);

// Whether `name` is a key an account of driver `d` keeps: a credential field
// it declares, a field of one of its login methods, or one the book sets
// itself (the login callback mode, the login method, `_at`). Every other
// value reaches the driver from the session a login wrote, never from a save.
bool account_key(const brokers::BrokerDriver& d, std::string_view name);
// The entries of a credentials map that are keys of `d`'s accounts; an empty
// map without a driver.
Json account_keys(const brokers::BrokerDriver* d, const Json& creds);

// The "exp" claim of a JWT's payload, unchecked; absent when unreadable.
std::optional<std::int64_t> _jwt_exp(std::string_view tok);

// When a broker session ends, "YYYY-MM-DDTHH:MM:SS+05:30", or absent: the
// token's own expiry claim, else a stated validity, else the broker's next
// daily reset after the login. Texts without an offset are India time.
std::optional<std::string> token_expiry(std::string_view broker, const Json& sess,
                                        const std::optional<std::string>& logged_in_at,
                                        const std::optional<std::string>& session_day);

class AccountBook {
 public:
  using SessionHook = std::function<void(const std::string&)>;

  // Touches nothing until asked.
  AccountBook(Store& store, Vault& vault, const WallClock& wall);
  AccountBook(const AccountBook&) = delete;
  AccountBook& operator=(const AccountBook&) = delete;

  // ---- what outside code tells the book
  // The machine identity found at start-up (five texts).
  void set_detected(Json identity);
  // The identity set last; an empty map before the first.
  const Json& detected() const { return detected_; }
  // Called with the ref after a session was stored or moved by a merge; its
  // failures are its own and never stop the change.
  void set_on_session_saved(SessionHook hook);
  // The broker ended the session `sealed` (the stored text) of `ref`.
  void mark_session_ended(const std::string& ref, std::string sealed);

  // ---- rows
  std::optional<AccountRow> get(const std::string& ref);
  // The row with every column as stored, for the setup file's export.
  std::optional<Json> get_row(const std::string& ref);
  // The account's broker, or absent when there is no such account. One
  // column only: paper order calls ask it and should stay cheap.
  std::optional<std::string> broker_of(const std::string& ref);
  // The opened credentials and session of an accounts row; an empty map when
  // the column is empty or does not open.
  Json creds_of(const Json& row) const;
  Json session_of(const Json& row) const;
  Json creds_of(const AccountRow& row) const;
  Json session_of(const AccountRow& row) const;
  // The refs of the broker accounts whose credentials or session do not
  // open with the vault's key.
  std::vector<std::string> unopened();
  // Whole stored rows (every column, sealed ones as stored), for the few
  // readers that hand a row on: the export, the pair's state, session checks.
  std::vector<Json> stored_rows(const AccountFilter& filter = {});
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

  // ---- column writes; a ref without a row changes nothing
  void set_kill(const std::string& ref, bool on);
  // `risk` is the stored text of the account's risk map.
  void set_risk(const std::string& ref, const std::string& risk);
  void set_profile(const std::string& ref, const Json& profile);
  // A session sealed elsewhere (the other executor's), stored as it came
  // with its day (text or null).
  void store_session(const std::string& ref, const std::string& sealed, const Json& day);
  // Sealed credentials stored, the row no longer a draft.
  void store_creds(const std::string& ref, const std::string& sealed);
  // A row of a setup file written as given: `columns` (name, stored value)
  // over the existing row of `ref`, or as a new row when `add`. The names are
  // the caller's, checked against the table's columns.
  using Columns = std::vector<std::pair<std::string, Json>>;
  void write_columns(const std::string& ref, const Columns& columns, bool add);
  // Every text of every row that holds `needle`, through `rewrite` (true with
  // the new text in `out` when it changed), in one transaction: a reference
  // renamed here as in the other tables.
  using TextRewrite = std::function<bool(std::string_view text, std::string& out)>;
  void rewrite_texts(const std::string& needle, const TextRewrite& rewrite);

  // ---- roles
  Json roles();
  std::string role(const std::string& ref);
  static std::string role_in(const Json& roles, const std::string& ref);
  std::string main_label(const std::string& ref);
  // The label of `ref` in the roles' "main" map.
  static std::string main_label_in(const Json& main, const std::string& ref);
  // Stores the service's assignment; the refs whose role changed, sorted.
  std::vector<std::string> set_roles(const Json& accounts, const Json& main, const std::string& at);
  std::string callback_mode(const std::string& ref);

  // ---- driver accounts
  brokers::Account account(const std::string& ref);
  Json machine();
  const brokers::BrokerDriver& driver(const std::string& ref);
  const brokers::BrokerDriver& order_driver(const std::string& ref);
  // The paper driver while the live switch is off.
  const brokers::BrokerDriver& read_driver(const std::string& ref);
  std::string mode(const std::string& ref);

  // ---- sessions
  // {status, logged_in_at, valid_until, note} of an accounts row.
  Json session_info(const Json& row, const std::optional<DateTime>& now);
  Json session_info(const AccountRow& row, const std::optional<DateTime>& now);
  // The status alone.
  SessionStatus session_status(const Json& row, const std::optional<DateTime>& now = std::nullopt);
  SessionStatus session_status(const AccountRow& row, const std::optional<DateTime>& now = std::nullopt);
  // The first moment from `now` on at which the row's session_info may
  // change by the clock alone (the login turning "expiring", then
  // "expired"); none when only a change to the row can change it. A login
  // without a stated end turns at India midnight, which is left to the
  // caller's look at each new minute.
  std::optional<DateTime> session_turns_at(const Json& row, const DateTime& now);
  // Moves whenever what the account list shows from memory (a login the
  // broker ended, a funds check) changes: a list kept while this and the
  // tables hold still is the list as it would be written now.
  std::uint64_t shown_version() const { return shown_; }
  // Enabled broker accounts with a usable session, `preferred` first.
  std::vector<std::string> price_accounts(const std::vector<std::string>& preferred);
  void save_session(const std::string& ref, Json session, const std::string& who);
  std::optional<std::string> logged_out_at(const std::string& ref);
  void logout(const std::string& ref, const std::string& who);

  // ---- funds health: the last funds check of each account
  // An empty map when the account was never checked.
  Json health_of(const std::string& ref) const;
  void set_health(const std::string& ref, Json record);

  // ---- changes
  // Only an admin (`by_admin`) sets or changes a typed address field.
  std::string save(const Json& data, bool by_admin = false);
  std::optional<std::string> same_client(const std::string& ref);
  // One transaction; `moved` runs after it committed, so that other parts
  // move what they keep of `src` to `dst`.
  void merge_into(const std::string& src, const std::string& dst, const std::function<void()>& moved);
  void remove(const std::string& ref);
  void drop_stale_drafts(int hours);
  // Gives back the keys set aside (ASIDE_KEY) of every account whose own
  // stored token the vault's key does not open while a token set aside for
  // it does: the original key file was put back after keys were typed in
  // under a new one. The token that does not open is set aside in its turn.
  // The refs given back.
  std::vector<std::string> restore_set_aside();
  // The account list of the user interface.
  Json list();
  // The same as the answer's JSON text; `more` appends members of its own
  // (add_member_text) to each account's map, given the account's row.
  using RowMembers = std::function<void(const Json& row, std::string& out)>;
  std::string list_text(const RowMembers& more = {});
  void ensure_paper();

 private:
  friend struct test::AccountsTestPeer;

  // Calls the session hook, which reports its own failures.
  void session_saved(const std::string& ref);
  // "acc_" and six random characters, never the ref of an existing row.
  std::string fresh_ref();
  // The source's credentials over the destination's, the destination
  // switched on, and the source's session and profile when it has them.
  void fold_into(const Json& from, const Json& into);
  // Appends the credential token `sealed` of `from` to the ones kept aside
  // for `ref`.
  void set_aside(const std::string& ref, const std::string& from, const std::string& sealed);
  // restore_set_aside of one account, whose entries are kept under `key`.
  bool restore_aside(const std::string& ref, const std::string& key);

  Store& store_;
  Vault& vault_;
  const WallClock& wall_;
  Json detected_ = Json::object();
  // Account ref to the sealed session text the broker ended.
  std::map<std::string, std::string> ended_;
  // Account ref to its last funds check.
  std::map<std::string, Json> health_;
  // The list's "health" member of each account as text, written from the
  // record in health_ on the first list after set_health (or a merge) changed
  // it: the record is large and the dashboard lists the accounts on every
  // poll. Dropped with the record's change and when the account's row goes.
  std::map<std::string, std::string> health_text_;
  const std::string& health_text(const std::string& ref);
  std::uint64_t shown_ = 0;
  // What a session's state is told from, by account ref, with the sealed
  // text, day and broker it was read from: the state is asked for every
  // dashboard refresh and before orders, and opening the text decrypts it.
  // No secret is kept.
  struct SessionFacts {
    bool read = false;
    std::optional<std::string> sealed, day;
    std::string broker;
    bool empty = true;
    Json logged_in_at;
    std::optional<std::string> until;
  };
  // The columns a session's state is told from.
  struct SessionColumns {
    const std::string& ref;
    const std::string& broker;
    std::optional<std::string> sealed, day;
  };
  static SessionColumns session_columns(const Json& row, const std::string& ref, const std::string& broker);
  const SessionFacts& session_facts(const SessionColumns& row);
  Json session_info_of(const SessionColumns& row, const std::optional<DateTime>& now);
  std::map<std::string, SessionFacts> session_facts_;
  // What the account list shows of the credentials, kept the same way.
  struct CredsFacts {
    bool read = false;
    std::optional<std::string> sealed;
    std::string broker;
    Json filled;
    std::string method, callback;
  };
  const CredsFacts& creds_facts(const Json& row, const brokers::BrokerDriver* d);
  std::map<std::string, CredsFacts> creds_facts_;
  // The driver account of each ref with what it was made from: every order
  // call and book read asks for it, and making it opens both sealed columns
  // and parses the settings. A call whose row columns, stored settings text
  // and machine identity are as they were gets the same account again.
  struct AccountMade {
    std::string broker, client_code;
    std::optional<std::string> creds, session, settings;
    std::uint64_t detected = 0;
    brokers::Account account;
  };
  std::map<std::string, AccountMade> accounts_made_;
  // Moves with every set_detected, which the machine identity is made from.
  std::uint64_t detected_changes_ = 0;
  // The machine identity under the stored settings document `settings`.
  Json machine_of(const Json& settings) const;
  // The members of each listed account that follow from its row alone, as
  // text, kept with the row they were written from: the list writes them
  // again only for a row that differs.
  struct Listed {
    Json row;
    std::string head, creds, kind, tail;
  };
  std::map<std::string, Listed> listed_;
  const Listed& listed(const std::string& ref, const Json& row);
  // What the list reads from the store, kept while neither the accounts nor
  // the key-value table (roles) may have changed, so that a list asked again
  // over unchanged tables runs no statement.
  struct ListReads {
    std::uint64_t accounts = 0, kv = 0;
    std::vector<Json> rows;
    Json roles;
  };
  const ListReads& list_reads();
  std::optional<ListReads> list_reads_;
  // The logouts asked for (each list asks per account, and so does the
  // auto-login's status beside it), kept while the key-value table holds.
  struct LoggedOut {
    std::optional<std::uint64_t> kv;
    std::map<std::string, std::optional<std::string>> at;
  };
  LoggedOut logged_out_;
  SessionHook on_session_saved_;
};

}  // namespace executor
