// The composition root of the server process: builds every long-lived
// component once, in a fixed order, wires them to each other and owns them
// for the life of the process. The entry, the web application and its routes
// reach the components through its accessors, which hand out references.
// Start and stop run the background tasks around serving.
//
// A component takes its place in the build steps, in Core's accessors and
// members, in the wiring and in `tasks`; each step below names where.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/loop.h"

namespace executor {
namespace cloud {
class Cloud;
}
class AccountChanges;
class AccountHealth;
class AccountList;
struct AccountOwners;
struct AccountParts;
class AccountRoles;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class AutoLogin;
class BookSync;
class BrokerClient;
class Diagnostics;
class Engine;
class Gateway;
class JournalCap;
class KeyRing;
class LoginFlow;
class Masters;
class Pair;
class PeerLink;
class Profiles;
class Reads;
class Recorder;
class ReportPort;
class Sessions;
class Settings;
class SignalSource;
class SourceEngine;
class Store;
class SyncEngine;
class TradingViewSource;
class Updater;
class Vault;
class WallClock;
namespace reports {
class Reporter;
}
namespace certs {
class CertManager;
}
namespace brokers {
class PaperVenue;
}

// The development keys: `src`'s dev_keys map, then each "id=key" item of
// EXECUTOR_DEV_KEYS (split at its first "=", blanks around both trimmed;
// items without "=" skipped), a later id replacing an earlier one.
Json dev_keys(const Json& src);

class Core {
 public:
  // `ddir` empty: data_dir() (created when missing); a given folder is used
  // as it is. `ex` is the server's event loop. Local work only: no network
  // call. Whatever a component raises passes through. The build's commits
  // are left unsynced (one sync for all of them, not one each): the caller
  // makes them durable with `store().sync_log()` before serving anything.
  // `source_engine`: when given, the signal sources hand their alerts to it
  // instead of the engine (kept by the caller for Core's life).
  explicit Core(boost::asio::any_io_executor ex, std::string ddir = {}, SourceEngine* source_engine = nullptr);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string ddir;
  // ---- the parts, each by its own name; all are built by the constructor
  // and kept for Core's life.
  Store& store() { return *store_; }
  // The cap on the failure rows of the routes that need no sign-in.
  JournalCap& journal_cap() { return *journal_cap_; }
  Vault& vault() { return *vault_; }
  Settings& settings() { return *settings_; }
  Clock& clock() { return clock_; }
  KeyRing& keyring() { return *keyring_; }
  // key id -> public key text; empty outside development mode
  Json& dev_keys() { return dev_keys_; }
  // The owners of the accounts' state, each by its own name: the routes and
  // the components below are handed the ones they need.
  AccountRows& account_rows() { return *account_rows_; }
  AccountRoles& account_roles() { return *account_roles_; }
  AccountSessions& account_sessions() { return *account_sessions_; }
  DriverAccounts& driver_accounts() { return *driver_accounts_; }
  AccountHealth& account_health() { return *account_health_; }
  AccountChanges& account_changes() { return *account_changes_; }
  AccountList& account_list() { return *account_list_; }
  // The accounts' parts, made over the owners and the broker client, each
  // by its own name, and the owners' wall clock.
  BrokerClient& broker_client() { return *broker_client_; }
  Gateway& gateway() { return *gateway_; }
  Masters& masters() { return *masters_; }
  Profiles& profiles() { return *profiles_; }
  LoginFlow& login() { return *login_; }
  Reads& reads() { return *reads_; }
  WallClock& wall_clock() { return *wall_clock_; }
  // The traffic recorder, set as the accounts' recorder; it outlives the
  // components below that capture through it.
  Recorder& recorder() { return *recorder_; }
  Engine& engine() { return *engine_; }
  SourceEngine& source_engine() { return *source_engine_; }
  // The signal-service link and the TradingView source.
  SignalSource& signal() { return *signal_; }
  TradingViewSource& tv() { return *tv_; }
  // The state reports to the signal service.
  ReportPort& reporter() { return *reporter_; }
  // Another reporter in place of the built one (tests record what is sent).
  void set_reporter(std::unique_ptr<ReportPort> reporter);
  // The order sync.
  BookSync& sync() { return *sync_; }
  // Automatic daily login.
  AutoLogin& autologin() { return *autologin_; }
  // The executor's own warnings, errors and crashes, reported to the service.
  Diagnostics& diagnostics() { return *diagnostics_; }
  Sessions& sessions() { return *sessions_; }
  // The certificate manager: idle outside server mode.
  ::executor::certs::CertManager& certs() { return *certs_; }
  Updater& updater() { return *updater_; }
  // The executor pair: its gate guards every order call and signal.
  Pair& pair() { return *pair_; }
  // The cloud executor's state, keys and long action.
  cloud::Cloud& cloud() { return *cloud_; }
  // The peer link to the other executor of the pair.
  PeerLink& peerlink() { return *peerlink_; }

  // The running background tasks, in start order; empty until start().
  std::vector<net::Task>& tasks() { return tasks_; }
  // Work that web routes start and answer before it ends (alerts posted to
  // the signal-service webhook); stop() ends it with the rest.
  net::TaskGroup& route_tasks() { return *route_tasks_; }

  // Set by the entry before serving: this run's local token, the address
  // the server listens on and the port it got (0 until it listens; --port 0
  // asks the system for any free one).
  std::string local_token;
  std::string bind_host;
  int listen_port = 0;

  // The web application's start hook: the machine identity, then the
  // background tasks. Called once.
  boost::asio::awaitable<void> start();
  // The stop hook: cancels the tasks, releases what must be released, and
  // returns only when every task has ended, also after a failed step.
  // What it could not save because the disk fails is logged and fails no
  // step: none of it was ever told to anyone.
  boost::asio::awaitable<void> stop();

 private:
  // The constructor's stages, in build order; each builds its members from
  // those of the stages before it and wires its hooks into them. The
  // numbers of the steps are the build order's.
  void build_storage();                             // 1-9
  void build_accounts(brokers::PaperVenue& paper);  // 10-13
  void build_engine(brokers::PaperVenue& paper);    // 14
  void build_sources();                             // 15-16
  void build_reporting_and_sync();                  // 17-19
  void build_services();                            // 20-22
  void build_certs_and_updates();                   // 23-25
  void build_pair();                                // 26-29

  // Posts the notice of a rollback the launcher left in rolled_back.json,
  // once (the file goes first); the version it names, "" when none.
  std::string _rolled_back_notice();
  // Posts a notice when the vault's key does not open the saved keys of
  // some accounts: once for each key file and set of accounts.
  void _vault_notice();
  // Asks for a restart through the launcher, for the pair after it adopted
  // the other executor's account references: true when the server will now
  // exit with the restart code, false when this install cannot restart
  // itself or no server runs yet (nothing then changes).
  bool _restart_for_pair();
  // The update channel of `updates.url`: "test" for an address ending in
  // ".../test/manifest.json", else "stable".
  std::string _channel() const;

  // The parts behind the accessors above.
  std::unique_ptr<Store> store_;
  std::unique_ptr<JournalCap> journal_cap_;
  std::unique_ptr<Vault> vault_;
  std::unique_ptr<Settings> settings_;
  Clock clock_;
  std::unique_ptr<KeyRing> keyring_;
  Json dev_keys_;
  std::unique_ptr<AccountOwners> account_owners_;
  AccountRows* account_rows_ = nullptr;
  AccountRoles* account_roles_ = nullptr;
  AccountSessions* account_sessions_ = nullptr;
  DriverAccounts* driver_accounts_ = nullptr;
  AccountHealth* account_health_ = nullptr;
  AccountChanges* account_changes_ = nullptr;
  AccountList* account_list_ = nullptr;
  std::unique_ptr<AccountParts> account_parts_;
  BrokerClient* broker_client_ = nullptr;
  Gateway* gateway_ = nullptr;
  Masters* masters_ = nullptr;
  Profiles* profiles_ = nullptr;
  LoginFlow* login_ = nullptr;
  Reads* reads_ = nullptr;
  WallClock* wall_clock_ = nullptr;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Engine> engine_;
  // The engine as the signal sources see it: its own adapter unless the
  // caller passed another (tests pass a recording engine).
  std::unique_ptr<SourceEngine> engine_source_;
  SourceEngine* source_engine_ = nullptr;
  std::unique_ptr<SignalSource> signal_;
  std::unique_ptr<TradingViewSource> tv_;
  std::unique_ptr<ReportPort> reporter_;
  // The order sync, and the engine as it sees it.
  std::unique_ptr<SyncEngine> sync_engine_;
  std::unique_ptr<BookSync> sync_;
  std::unique_ptr<AutoLogin> autologin_;
  std::unique_ptr<Diagnostics> diagnostics_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<::executor::certs::CertManager> certs_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<Pair> pair_;
  std::unique_ptr<cloud::Cloud> cloud_;
  std::unique_ptr<PeerLink> peerlink_;
  std::vector<net::Task> tasks_;
  std::unique_ptr<net::TaskGroup> route_tasks_;
  boost::asio::any_io_executor ex_;
  // Also in `tasks`; stop() waits for it before the broker client closes.
  net::Task autologin_task_;
  // The reporter behind `reporter`, whose own tasks stop() ends, and the
  // interface it was given as, to tell whether `reporter` is still it.
  reports::Reporter* reports_ = nullptr;
  const ReportPort* built_reporter_ = nullptr;
};

}  // namespace executor
