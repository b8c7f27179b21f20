// CertManager: the one owner of a server-mode executor's certificate. It
// tells whether a certificate can be had, obtains one from the CA while
// answering its HTTP-01 check itself, installs it into the live TLS context
// without a restart, switches back to the built-in pair, and renews by
// itself. On the desktop it is built too but stays idle.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/certs/acme.h"
#include "executor/certs/certs.h"
#include "executor/core/json.h"

namespace executor {
class Settings;
class Store;
namespace net {
class ServerTls;
}
}  // namespace executor

namespace executor::certs {

class PortListener;

// What the manager needs of the rest of the server.
struct ManagerPorts {
  // The machine identity last detected, and its replacement.
  std::function<Json()> detected;
  std::function<void(Json)> set_detected;
  // The identity with the user's overrides applied.
  std::function<Json()> machine;
  // A user notice (level, text).
  std::function<void(const std::string&, const std::string&)> notify;
};

// The manager's clocks, sleep, resolver and detection; the real ones unless
// replaced (tests move time and answer names).
struct ManagerEnv {
  // Monotonic seconds.
  std::function<double()> monotonic;
  // Seconds since the epoch, UTC.
  std::function<std::time_t()> utc_now;
  std::function<boost::asio::awaitable<void>(double)> sleep;
  // The IPv4 addresses of a name, distinct and sorted as text; nothing when
  // the name does not resolve. Other resolver failures raise.
  std::function<boost::asio::awaitable<std::optional<std::vector<std::string>>>(std::string)> resolve_v4;
  // machine::detect.
  std::function<boost::asio::awaitable<Json>(bool)> detect;
  // Also trusted when talking to the CA (a test CA); empty for none.
  std::string acme_ca_file;

  static ManagerEnv real();
};

// Why a port could not be opened, from the operating system's error number
// and text. Windows reports its socket codes (10048, 10013) in words that do
// not say "in use", so the numbers of every platform are matched.
enum class PortFailure { denied, in_use, other };
PortFailure port_failure(int error, const std::string& text);

enum class JobState { idle, running, done, failed };
const char* job_word(JobState s);

// The latest certificate request. Which members a record carries depends on
// how it ended: see json().
struct Job {
  JobState state = JobState::idle;
  std::string at;
  std::optional<std::string> address;
  std::string step;                  // running
  std::optional<Json> current;       // done: the new certificate's information
  std::optional<Explanation> error;  // failed
  std::optional<bool> can_force;     // failed by the readiness check

  Json json() const;
};

// What the readiness check found.
struct Readiness {
  bool ok = false;
  bool can_force = false;  // refused only for being behind a router
  Explanation why;         // a refusal's explanation
  std::string address;     // ok: the identifier to certify
  std::string public_ip;   // ok: the public address found, maybe empty

  // {ok, address, public_ip} or {ok, [can_force,] code, title, message, fix, detail}.
  Json json() const;
};

inline constexpr double SWITCH_WINDOW_S = 120.0;
inline constexpr double RENEW_EVERY_S = 3600.0;

class CertManager {
 public:
  CertManager(boost::asio::any_io_executor ex, Settings& settings, Store& store, ManagerPorts ports,
              std::string ddir = "", ManagerEnv env = ManagerEnv::real());
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The HTTPS listener's context; null outside server mode.
  net::ServerTls* ssl_context = nullptr;
  std::map<std::string, std::string> tokens;  // token -> key authorization
  Job job;
  // Monotonic seconds of the last good load into ssl_context; 0 for none.
  double switched_at = 0.0;
  // The live context serves a certificate obtained from the CA: browsers may
  // then be told to come back over HTTPS only.
  bool serving_obtained = false;

  bool recently_switched(double window_s = SWITCH_WINDOW_S) const;
  // EXECUTOR_TLS is exactly "1".
  static bool server_mode();
  // EXECUTOR_ACME_PORT, 80 when unset or empty; std::invalid_argument when
  // it is no whole number.
  static int listen_port();
  // EXECUTOR_ACME_DIRECTORY when set; else STAGING when
  // EXECUTOR_ACME_STAGING is exactly "1", else PRODUCTION.
  static std::string directory();
  Json settings() const;
  Json status() const;

  // Whether a certificate can be had for the public address ("ip") or for
  // `domain` ("domain"); the first finding ends it.
  boost::asio::awaitable<Readiness> precheck(std::string address_type, std::string domain = "",
                                             bool force = false);
  // Nothing when the challenge port can be opened.
  boost::asio::awaitable<std::optional<Explanation>> _probe_port();

  boost::asio::awaitable<void> _publish(std::string token, std::string key_auth);
  boost::asio::awaitable<void> _unpublish(std::string token);
  // Whether the challenge listener is open.
  bool listening() const { return server_ != nullptr; }

  Key _account_key();
  // From the terms test until issue() returns, however it ends: a second
  // request then gets the current job.
  bool busy() const { return busy_; }
  // One certificate request; the job record at its end.
  boost::asio::awaitable<Job> issue(std::string address_type, std::string domain = "", std::string email = "",
                                    bool agreed = false, bool force = false, std::string who = "ui");

  // Saves the new pair, loads it into the live context (a refused pair
  // raises before it replaces the files in force) and puts it in force.
  void _install(const std::string& chain_pem, const Key& cert_key);
  Json use_builtin(const std::string& who = "ui");
  // Loads the pair in force into the live context: its source word, or
  // empty text without a context.
  std::string reload();

  bool renew_due(std::optional<std::time_t> now = std::nullopt) const;
  // One pass at once, then every RENEW_EVERY_S, until cancelled.
  boost::asio::awaitable<void> renew_loop();
  boost::asio::awaitable<void> renew_pass();

  // Closes the challenge listener and waits for its exchanges.
  boost::asio::awaitable<void> stop();

  ManagerEnv env;

 private:
  boost::asio::any_io_executor ex_;
  Settings& settings_;
  Store& store_;
  ManagerPorts ports_;
  std::string ddir_;
  std::unique_ptr<PortListener> server_;
  // Listeners closed while an exchange may still run; stop() waits for them.
  std::vector<std::unique_ptr<PortListener>> closed_;
  std::string last_fail_note_;
  std::string last_source_;
  bool busy_ = false;

  std::string acme_dir() const;
  Job failed(Explanation e, std::optional<std::string> address = std::nullopt);
  void close_listener();
  boost::asio::awaitable<Job> order(const std::string& address, const std::string& email,
                                    const std::string& public_ip, const std::string& who,
                                    const Json& https_patch);
};

// The HTTPS listener's context with the pair in force. A CA's pair that does
// not load is logged and the built-in pair served instead; a built-in pair
// that does not load raises.
// `obtained`, when given, tells whether the CA's pair is the one served.
std::shared_ptr<net::ServerTls> serving_context(const Settings& settings, const std::string& ddir,
                                                const std::string& host, bool* obtained = nullptr);

// A half-done install (the new key renamed, the new certificate not yet) is
// finished: "cert.pem.new" without "key.pem.new" takes "cert.pem"'s place.
void finish_install(const std::string& ddir = "");

}  // namespace executor::certs
