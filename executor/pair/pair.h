// The executor pair: two executors of one trader, one active and one on
// standby, the signal service choosing which. This object holds the pair's
// role and gate, answers the service's pair frames, keeps the pair code's
// secret sealed, builds the sealed trading state the active executor hands
// to the standby, keeps the state the standby receives, brings the two
// executors' account references into line and takes over with that state.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "executor/core/json.h"
#include "executor/sources/pair_port.h"

namespace executor {

struct AccountRow;
class AccountChanges;
class AccountRows;
class AccountSessions;
class BookSync;
class Engine;
class LoginFlow;
class Profiles;
class Settings;
class Store;
class Vault;

// A failure of the pair whose message is one finished sentence for the user.
class PairError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How an account is named to the user: its label, its broker without one.
std::string account_label(const AccountRow& row);

inline constexpr const char* CODE_PREFIX = "EXP1.";
inline constexpr int STATE_V = 1;
inline constexpr std::size_t MAX_BLOB = 524288;
inline constexpr double SEND_EVERY_S = 30;

// The configured role as the gate reads it.
enum class PairRole { single, primary, backup };

// The gate's sentences, lower case and without the final full stop.
inline constexpr const char* STANDBY_SENTENCE =
    "this executor is on standby: the other executor of the pair is the active one";
inline constexpr const char* TAKING_OVER_SENTENCE =
    "this executor is taking over from the other one; orders start in a moment";
inline constexpr const char* FENCED_SENTENCE =
    "this executor lost Zentrovia, so it stopped placing orders (the other one may take over)";

// The pair code's base64url: unpadded on the way out; on the way in lenient
// (pads supplied, "+" and "/" read as "-" and "_", other ASCII skipped),
// failing with InvalidValueError on text beyond ASCII or a broken last group.
std::string b64u_code(std::string_view bytes);
std::string unb64u_code(std::string_view text);

struct PairCode {
  std::string code;
  std::string id_hex;
  std::string secret;  // unpadded base64url of the 32 secret bytes
};
// A new code from fresh random id and secret.
PairCode make_code();
// The id and secret of a pasted code (white space anywhere ignored);
// PairError with the user's sentence otherwise.
PairCode parse_code(std::string_view code);

// The sealed state: base64(nonce, AES-256-GCM ciphertext of the zlib stream of
// the compact JSON text, tag), the pair id as associated data.
std::string seal_state(const Json& state, const std::string& pair_id, const std::string& secret);
// The document inside; PairError with the user's sentence when it cannot be
// opened or is of another format.
Json open_state(const std::string& blob, const std::string& pair_id, const std::string& secret);
// Refuses, with a PairError naming what is wrong, a state whose accounts,
// rows or strategy settings this executor could not read or load whole.
void check_state(const Json& st);
// Whether a sealed state of that many characters may be sent.
inline bool blob_fits(std::size_t chars) { return chars <= MAX_BLOB; }

// The accounts' owners and parts the pair works: the rows, whether a login
// may trade, a new account saved as the user's form saves it, and the
// profile read and login of a takeover.
struct PairSources {
  AccountRows& rows;
  AccountSessions& sessions;
  AccountChanges& changes;
  Profiles& profiles;
  LoginFlow& login;
};

class Pair : public PairPort {
 public:
  using Monotonic = std::function<double()>;
  // `mono`: seconds on a clock that only moves forward (the steady clock
  // when not given); the fence and the resend rhythm count on it.
  Pair(Settings& settings, Store& store, Vault& vault, Engine& engine, const PairSources& accounts,
       Monotonic mono = {});

  Settings& settings;
  Store& store;
  Vault& vault;
  Engine& engine;
  PairSources accounts;
  // This executor's install id, carried as the state's sender.
  std::string install_id;
  // Asks the supervisor for a restart; true when the server will exit to be
  // started again.
  std::function<bool()> restart = [] { return false; };
  // Whether the automatic login may log this account in without the user;
  // never until the server wires its automatic login.
  std::function<bool(const AccountRow&)> eligible = [](const AccountRow&) { return false; };
  // The order sync that re-reads the brokers after a takeover; none until
  // the server wires it.
  BookSync* sync = nullptr;
  // What the service last said about the other executor.
  Json peer = Json::object();
  // The last successful takeover's record, null before one.
  Json last_takeover;
  // Monotonic seconds of the last frame from the service, unset before one.
  std::optional<double> last_frame;
  // Number of the last state frame produced; resumes from the one last kept (PairKept).
  int64_t state_seq = 0;

  // ---- roles and the gate
  Json cfg();
  std::string role();
  PairRole role_kind();
  bool paired() override;
  double fence_s();
  std::string block_reason();
  bool may_act() { return block_reason().empty(); }
  void heard() override;

  // ---- frames and status
  Json hello() override;
  void on_welcome(const Json& p) override;
  void note_role(const Json& f) override;
  void on_peer(const Json& f) override;
  std::string idle_reason() override;
  void become_standby(const std::string& reason) override;
  Json status();
  // Moves whenever status() may read otherwise than at the last call: its
  // members here, the settings and stored records (key-value table), and the
  // clock (the quiet time's next tenth, the fence's moment). A standby's
  // readiness reads the accounts and their logins, so it moves at every call.
  std::uint64_t status_version();

  // ---- code and set-up
  std::string secret();
  Json setup(const std::string& role, const std::string& code);
  std::string code();

  // ---- state
  std::string _today();
  Json build_state();
  Json state_frame(bool force = false) override;

  // ---- readiness and logins
  bool single_session(const AccountRow& row);
  bool skip_login(const AccountRow& row);
  std::vector<std::string> _clients();
  Json readiness() override;

  // ---- received state (received.cpp)
  // Keeps the frame's state (PairKept) when it opens; on an idle
  // standby adopts the other executor's references and summarises it.
  void on_state(const Json& f) override;
  // {"at", "from_role", "strategies", "open_positions", "working_orders", "problems"}.
  Json summary(const Json& st);

  // ---- account matching (matching.cpp)
  struct AccountMap {
    // Their reference -> the local one, in the order of their accounts.
    std::vector<std::pair<std::string, std::string>> refs;
    // Their account entries with no local counterpart.
    std::vector<Json> unmatched;
  };
  AccountMap account_map(const Json& st);
  // The number of local references renamed to the other executor's.
  int adopt_refs(const Json& st);
  // Renames an account reference wherever it stands whole, in one
  // transaction over the store's tables; audited after the commit.
  void rename_ref(const std::string& old_ref, const std::string& new_ref);
  // Creates the accounts of the last received state that this executor
  // lacks, under the other executor's references; their references.
  std::vector<std::string> add_missing();

  // ---- applying the state (apply.cpp)
  // A "before-takeover" backup, then load_state.
  Json apply_state(const Json& st);
  // The state's rows and targets in one transaction, references translated;
  // {"counts", "missing"}. Nothing is written when it fails.
  Json load_state(const Json& st);

  // ---- takeover (takeover.cpp)
  boost::asio::awaitable<Json> takeover(std::string reason) override;
  boost::asio::awaitable<Json> _single_session_logins();

 private:
  double now_mono() const;
  // The stored members of status(), which the dashboard asks for on every
  // refresh: read again only when the key-value table may have changed.
  struct StoredStatus {
    std::uint64_t kv = 0;
    Json in, out, last_role;
  };
  const StoredStatus& stored_status();
  std::optional<StoredStatus> stored_status_;
  // What status() last read, as status_version() compares it, with the
  // monotonic moment from which its clock-driven members read otherwise.
  struct Shown {
    std::uint64_t kv = 0;
    bool active = false;
    std::optional<std::string> active_since;
    std::string phase;
    Json peer, last_takeover;
    std::optional<double> last_frame;
    std::optional<double> turns;
  };
  bool shown_still(const Shown& kept, double now);
  // The first moment after `now` at which the quiet time or the gate reads
  // otherwise by the clock alone; none before a frame was heard.
  std::optional<double> shown_turns(double now);
  std::optional<Shown> shown_;
  std::uint64_t shown_version_ = 0;
  // One part of the state (the accounts, a table's rows, the targets) as
  // last read, with the hash of its sorted text; read again only when a
  // table it comes from may have changed or the day turned.
  struct StatePart {
    std::vector<std::uint64_t> versions;
    std::string day;
    Json value;
    std::string hash;
  };
  const StatePart& part(const std::string& name, const std::string& day);
  Json read_part(const std::string& name, const std::string& day);
  // The change hash of the state as it stands, from the parts' hashes.
  std::string change_hash(const std::string& day);
  std::map<std::string, StatePart> parts_;
  static PairRole role_of(const Json& section);
  double fence_of(const Json& section);

  // adopt_refs, counting into `n` as each rename commits.
  void adopt_counted(const Json& st, int& n);
  Json resume_map();

  Monotonic mono_;
  std::string sent_hash_;
  double sent_at_ = 0.0;
  // fence_s values already warned about.
  std::set<std::string> bad_fence_;
};

}  // namespace executor
