/*
 * Gets, installs and renews the HTTPS certificate of a server-mode executor through ACME with
 * HTTP-01 challenges. An order runs from issue() through precheck() to order(), which talks to the
 * CA through a Client, answers challenges from the shared tokens map and hands the chain to
 * _install(). The outcome is kept in job, which status() reports. The live TLS context is reloaded
 * in place, by _install() for a fresh pair and by reload() for whichever pair active_files()
 * picks. renew_loop() repeats the same path unattended, and busy_ keeps two orders from
 * overlapping. At start, finish_install() has to run before a pair is chosen, and stop() joins the
 * listeners that were closed on the way.
 */
#include "executor/certs/manager.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "executor/certs/responder.h"
#include "executor/certs/tls.h"
#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/net/machine.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor::certs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr char ASKING[] = "Asking Let's Encrypt";
constexpr char CHECKING[] = "Let's Encrypt is checking this server on port 80";
// Bounds the error text kept in the audit entry and in the message for an unexpected failure.
constexpr size_t AUDIT_DETAIL_CHARS = 300;
// Twelve hours, the floor under the one-third rule in renew_due(). For a one-day certificate a
// third is 8 hours, so renewal starts at 12 hours left instead.
constexpr double MIN_RENEW_LEFT_S = 43200;

auto log() { return log::get("executor.certs"); }

// A Let's Encrypt pair that is not served says why, once per load: the
// status then shows the built-in pair, and the log is where to look.
void log_passed_over(const ActiveFiles& pair) {
  if (!pair.passed_over.empty())
    LOG_WARN(log(), "the Let's Encrypt certificate is not served ({}): serving the built-in one", pair.passed_over);
}

// A file that cannot be opened leaves the stream failed without end-of-file, which is what the
// check below turns into an exception. An empty file is no error and gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f && !f.eof())
    throw std::system_error(errno, std::generic_category(), "cannot read " + platform::path_utf8(path));
  return bytes;
}

// The challenge listener could not open its port.
class ListenerError : public std::system_error {
 public:
  // Kept apart from other system errors, such as an unreadable account key, so that order() can
  // blame the port only when opening the listener failed.
  explicit ListenerError(const std::system_error& e) : std::system_error(e) {}
};

// Gives the IPv4 addresses of a name, sorted as text and without duplicates, or nullopt when DNS
// has no answer for it. Other resolver errors are thrown on to the caller.
asio::awaitable<std::optional<std::vector<std::string>>> resolve_ipv4(std::string name) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  std::set<std::string> found;
  bool unknown = false;
  try {
    auto results = co_await resolver.async_resolve(tcp::v4(), name, "80", asio::use_awaitable);
    for (const auto& entry : results) found.insert(entry.endpoint().address().to_string());
  } catch (const boost::system::system_error& e) {
    const auto c = e.code();
    // A temporary lookup failure counts as an unknown name too, so precheck() explains it as a DNS
    // problem instead of ending in an exception.
    if (c != asio::error::host_not_found && c != asio::error::host_not_found_try_again && c != asio::error::no_data)
      throw;
    unknown = true;
  }
  if (unknown) co_return std::nullopt;
  co_return std::vector<std::string>(found.begin(), found.end());
}

// The fallback covers a missing key or a value that is not a string. A stored empty string is
// returned as it is, so callers still have to test for empty.
std::string text_at(const Json& section, const char* key, const char* fallback = "") {
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Brings a typed name to the form compared and ordered: " Example.COM. " becomes "example.com".
// Input made only of dots or blanks becomes empty, which precheck() then refuses because it has no
// dot.
std::string domain_name(const std::string& typed) {
  std::string name = to_lower(trim(typed));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// All four parameters are strings, so a swapped pair compiles and only shows up as a wrong
// message. The order is the ordered address, public IP, local IP, resolved addresses.
MsgValues values(std::string addr, std::string public_ip = "", std::string local = "", std::string resolved = "") {
  MsgValues v;
  v.addr = std::move(addr);
  v.public_ip = std::move(public_ip);
  v.local = std::move(local);
  v.resolved = std::move(resolved);
  return v;
}

MsgValues detail_of(std::string detail) {
  MsgValues v;
  v.detail = std::move(detail);
  return v;
}

Readiness refuse(Explanation why, bool can_force = false) {
  Readiness r;
  r.why = std::move(why);
  r.can_force = can_force;
  return r;
}

// "2025-06-01T12:34:56+00:00" -> "2025-06-01 12:34".
std::string minutes_text(const std::string& utc) {
  std::string t = utc.substr(0, 16);
  std::replace(t.begin(), t.end(), 'T', ' ');
  return t;
}

}  // namespace

// Collects what the manager takes from the outside world, so that time, sleeping, DNS and machine
// detection can each be replaced. The monotonic clock serves recently_switched(), which a change
// of the system clock must not disturb; expiry dates need the wall clock of utc_now.
ManagerEnv ManagerEnv::real() {
  ManagerEnv e;
  e.monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  e.utc_now = [] { return std::time(nullptr); };
  e.sleep = [](double s) { return net::sleep_for(s); };
  e.resolve_v4 = [](std::string name) { return resolve_ipv4(std::move(name)); };
  e.detect = [](bool lookup) { return machine::detect(lookup); };
  return e;
}

const char* job_word(JobState s) {
  switch (s) {
    case JobState::idle: return "idle";
    case JobState::running: return "running";
    case JobState::done: return "done";
    case JobState::failed: return "failed";
  }
  return "idle";
}

// Fields appear only in the states they belong to: an idle job is just its state, "step" is there
// only while running, and "current" only when done, as null if the installed certificate could not
// be read.
Json Job::json() const {
  Json out = Json::object();
  out["state"] = job_word(state);
  if (state == JobState::idle) return out;
  out["at"] = at;
  if (address) out["address"] = *address;
  if (state == JobState::running) out["step"] = step;
  if (state == JobState::done) out["current"] = current.value_or(nullptr);
  if (error) out["error"] = error->json();
  if (can_force) out["can_force"] = *can_force;
  return out;
}

// A refusal is flattened: the explanation's fields sit beside "ok", not in an object of their own.
// "can_force" is written only when true.
Json Readiness::json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (ok) {
    out["address"] = address;
    out["public_ip"] = public_ip;
    return out;
  }
  if (can_force) out["can_force"] = true;
  // Held in a named variable because items() refers to the object it is called on; on a temporary,
  // the loop could outlive it.
  const Json explanation = why.json();
  for (const auto& [k, v] : explanation.items()) out[k] = v;
  return out;
}

// The body uses ddir_ and not ddir, which has been moved from by then.
CertManager::CertManager(asio::any_io_executor ex, Settings& settings, Store& store, ManagerPorts ports,
                         std::string ddir, ManagerEnv environment)
    : env(std::move(environment)),
      ex_(std::move(ex)),
      settings_(settings),
      store_(store),
      ports_(std::move(ports)),
      ddir_(std::move(ddir)) {
  // Before anything picks a pair: a stop between the two renames of an
  // install must not leave the new key beside the old certificate.
  if (server_mode()) finish_install(ddir_);
}

// Only closes the listener, since a destructor cannot await. Waiting for listeners to finish is
// the work of stop().
CertManager::~CertManager() {
  if (server_) server_->close();
}

std::string CertManager::acme_dir() const { return _dir(ddir_); }

// A switched_at of 0.0 means no pair was loaded into the live context yet. With a switch at 1000
// and a window of 60, the answer is true at 1030 and false from 1060 on.
bool CertManager::recently_switched(double window_s) const {
  return switched_at != 0.0 && env.monotonic() - switched_at < window_s;
}

bool CertManager::server_mode() { return env_or_empty("EXECUTOR_TLS") == "1"; }

// Unset or empty means port 80. Otherwise the whole trimmed text has to be a number: " 8080 "
// gives 8080, while "80a" (2 of 3 characters used), a value of blanks only and one too large for
// an int all throw.
int CertManager::listen_port() {
  const std::string raw = env_or_empty("EXECUTOR_ACME_PORT");
  const std::string value = trim(raw);
  if (raw.empty()) return 80;
  size_t used = 0;
  int port = 0;
  try {
    port = std::stoi(value, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (value.empty() || used != value.size())
    throw std::invalid_argument("EXECUTOR_ACME_PORT is not a whole number: " + raw);
  return port;
}

// An explicit directory wins over the staging switch, which counts only when it is exactly "1".
std::string CertManager::directory() {
  if (std::string given = env_or_empty("EXECUTOR_ACME_DIRECTORY"); !given.empty()) return given;
  return env_or_empty("EXECUTOR_ACME_STAGING") == "1" ? STAGING : PRODUCTION;
}

Json CertManager::settings() const { return settings_.section("https"); }

// Outside server mode no pair is chosen, so the source is "none" and "current" is null. In server
// mode active_files() makes the built-in pair if it is missing, so asking for the status can write
// files.
Json CertManager::status() const {
  std::string cert_path;
  std::string source = "none";
  if (server_mode()) {
    ActiveFiles pair = active_files(settings_, ddir_, env_or_empty("EXECUTOR_PUBLIC_HOST"));
    cert_path = pair.cert_path;
    source = source_word(pair.source);
  }
  Json out = Json::object();
  out["server_mode"] = server_mode();
  out["source"] = source;
  std::optional<CertInfo> info = cert_path.empty() ? std::nullopt : cert_info(cert_path);
  out["current"] = info ? info->json() : Json(nullptr);
  out["settings"] = settings();
  out["job"] = job.json();
  out["public_ip"] = text_at(ports_.machine(), "public_ip");
  // Compares the address in force, so a staging directory given explicitly is reported as staging
  // as well.
  out["staging"] = directory() == STAGING;
  return out;
}

// ---- readiness ------------------------------------------------------------

asio::awaitable<Readiness> CertManager::precheck(std::string address_type, std::string domain, bool force) {
  if (!server_mode()) co_return refuse(_msg("not_server"));
  // An earlier detection is reused as long as it holds a public IP. Otherwise the machine is
  // detected again and the result handed back through set_detected() for later calls.
  Json detected = ports_.detected();
  if (!detected.is_object()) detected = Json::object();
  if (text_at(detected, "public_ip").empty()) {
    auto detecting = env.detect(true);
    detected = co_await std::move(detecting);
    ports_.set_detected(detected);
  }
  // The address from machine() takes precedence over the detected one, which only fills in when
  // the first is empty.
  std::string public_ip = text_at(ports_.machine(), "public_ip");
  if (public_ip.empty()) public_ip = text_at(detected, "public_ip");
  std::string local = text_at(detected, "local_ip");
  if (local.empty()) local = machine::local_ip();

  std::string address;
  if (address_type == "domain") {
    const std::string name = domain_name(domain);
    // A name needs at least one dot and no slash, and must not be an IP address, which is ordered
    // through the other address type. The refusal shows the text as typed, not the normalized
    // name.
    if (name.starts_with("http://") || name.starts_with("https://") || name.find('/') != std::string::npos ||
        name.find('.') == std::string::npos || is_ip(name))
      co_return refuse(_msg("bad_domain", values(domain)));
    auto resolving = env.resolve_v4(name);
    const std::optional<std::vector<std::string>> resolved = co_await std::move(resolving);
    if (!resolved || resolved->empty()) co_return refuse(_msg("dns", values(name, public_ip)));
    // One matching address among several is enough. Without a known public IP there is nothing to
    // compare with, so a domain passes on resolving alone, while an order for the IP address is
    // refused in that case.
    if (!public_ip.empty() && std::find(resolved->begin(), resolved->end(), public_ip) == resolved->end()) {
      std::string joined;
      for (const std::string& a : *resolved) joined += (joined.empty() ? "" : ", ") + a;
      co_return refuse(_msg("dns_mismatch", values(name, public_ip, "", joined)));
    }
    address = name;
  } else {
    // Every address type other than "domain" lands here and orders the public IP itself.
    if (public_ip.empty()) co_return refuse(_msg("no_public_ip"));
    if (!machine::_is_public(public_ip)) co_return refuse(_msg("private_ip", values(public_ip)));
    address = public_ip;
  }

  const std::string echo = machine::echo_source();
  // A router is assumed only when the public address came from the source echo_source() names and
  // the machine's own address is a different, non-public one. An empty or malformed local address
  // does not count as evidence.
  const bool behind = !echo.empty() && text_at(detected, "public_ip_source") == echo && !local.empty() &&
                      local != public_ip && is_ip(local) && !machine::_is_public(local);
  // The one refusal that offers can_force: a port forward on the router may well exist, and this
  // cannot be seen from here. Force skips this check alone; the port probe below still runs.
  if (behind && !force)
    co_return refuse(_msg("behind_router", values("", public_ip, local)), true);

  auto probing = _probe_port();
  if (std::optional<Explanation> probe = co_await std::move(probing)) co_return refuse(std::move(*probe));
  Readiness ok;
  ok.ok = true;
  ok.address = address;
  ok.public_ip = public_ip;
  co_return ok;
}

// Tries the port by opening a listener and closing it at once; nullopt means it could be opened.
// The port can still be taken before the real listener opens, which order() handles as a
// ListenerError.
asio::awaitable<std::optional<Explanation>> CertManager::_probe_port() {
  const int port = listen_port();
  try {
    PortListener probe(ex_, port, [](tcp::socket) -> asio::awaitable<void> { co_return; });
    probe.close();
  } catch (const std::system_error& e) {
    const std::string text = e.what();
    switch (port_failure(e.code().value(), text)) {
      case PortFailure::denied: co_return _msg("port_denied");
      case PortFailure::in_use: co_return _msg("port_in_use");
      case PortFailure::other: co_return _msg("port_denied", detail_of(text));
    }
  }
  co_return std::nullopt;
}

// The order of the tests decides overlaps. EACCES and EPERM win whatever the text says, but
// wording comes before the REFUSED numbers: 10013 with "in use" in its text is in_use, and without
// it denied.
PortFailure port_failure(int error, const std::string& text) {
  // Address in use on Linux, on BSD and macOS, and on Windows.
  constexpr int IN_USE[] = {98, 48, 10048};
  // Access refused, and its Windows socket form.
  constexpr int REFUSED[] = {13, 10013};
  if (error == EACCES || error == EPERM) return PortFailure::denied;
  if (std::ranges::find(IN_USE, error) != std::end(IN_USE) || to_lower(text).find("in use") != std::string::npos)
    return PortFailure::in_use;
  if (std::ranges::find(REFUSED, error) != std::end(REFUSED)) return PortFailure::denied;
  return PortFailure::other;
}

// ---- the responder --------------------------------------------------------

asio::awaitable<void> CertManager::_publish(std::string token, std::string key_auth) {
  // Stored before the listener opens, so the first request already finds its answer. Later tokens
  // of the same order share the listener that is open.
  tokens[token] = std::move(key_auth);
  if (server_) co_return;
  const int port = listen_port();
  try {
    // The handler looks the token up in the map at each request, so adding or erasing a token
    // takes effect without reopening the listener. It captures this, so the manager must outlive
    // the handlers.
    server_ = open_responder(ex_, port, [this](const std::string& t) -> std::optional<std::string> {
      auto it = tokens.find(t);
      return it == tokens.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  } catch (const std::system_error& e) {
    throw ListenerError(e);
  }
}

asio::awaitable<void> CertManager::_unpublish(std::string token) {
  // The port is held only while a challenge is pending; erasing the last token gives it up.
  tokens.erase(token);
  if (tokens.empty()) close_listener();
  co_return;
}

void CertManager::close_listener() {
  if (!server_) return;
  server_->close();
  // Parked, not destroyed, because joining needs an await and this function has none. server_ is
  // empty afterwards, so the next _publish() opens a new listener.
  closed_.push_back(std::move(server_));
}

asio::awaitable<void> CertManager::stop() {
  close_listener();
  for (auto& l : closed_) co_await l->join();
  closed_.clear();
}

// ---- issuance -------------------------------------------------------------

Key CertManager::_account_key() {
  const fs::path dir = platform::utf8_path(acme_dir());
  platform::create_owner_only_folders(dir);
  const fs::path file = dir / "account.key";
  // The account key is reused over all orders, so renewals continue with the same ACME account. A
  // new one is written to disk before it is returned, so an account is not registered with a key
  // that could not be saved.
  if (fs::exists(file)) return load_key(file_bytes(file));
  Key key = new_key();
  replace_private_file(platform::path_utf8(file), key_pem(key));
  return key;
}

Job CertManager::failed(Explanation e, std::optional<std::string> address) {
  Job j;
  j.state = JobState::failed;
  j.at = iso();
  j.address = std::move(address);
  j.error = std::move(e);
  return j;
}

asio::awaitable<Job> CertManager::issue(std::string address_type, std::string domain, std::string email,
                                        bool agreed, bool force, std::string who) {
  if (!agreed) {
    job = failed(_msg("not_agreed"));
    co_return job;
  }
  // A second call while an order runs gets the current job back and starts nothing.
  if (busy_) co_return job;
  busy_ = true;
  // Clears the flag when the coroutine ends in any way, exception and cancellation included. Left
  // set, it would block all later orders, renewals too.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{busy_};

  auto checking = precheck(address_type, domain, force);
  Readiness pre = co_await std::move(checking);
  // A refusal ends here, before any setting is saved or the CA is contacted, and carries can_force
  // on so that the caller can offer to try again.
  if (!pre.ok) {
    job = failed(pre.why);
    job.can_force = pre.can_force;
    co_return job;
  }
  job = Job{JobState::running, iso(), pre.address, ASKING, std::nullopt, std::nullopt, std::nullopt};
  // Has no "mode": that changes only once a certificate is installed, so a failed first order
  // leaves the built-in pair in force.
  const Json patch = {{"https",
                       {{"address_type", address_type},
                        {"domain", to_lower(trim(domain))},
                        {"email", trim(email)},
                        {"agreed", true}}}};
  auto ordering = order(pre.address, trim(email), pre.public_ip, who, patch);
  co_return co_await std::move(ordering);
}

// Carries one order through and turns its failures into a failed job with an explanation. The
// catch clauses go from specific to general, since a ListenerError would also match
// std::exception. Only cancellation leaves as an exception, thrown again after the cleanup.
asio::awaitable<Job> CertManager::order(const std::string& address, const std::string& email,
                                        const std::string& public_ip, const std::string& who,
                                        const Json& https_patch) {
  std::unique_ptr<Client> client;
  try {
    // The entered values are saved first, so they survive a failed order and are there for
    // renew_pass() to read.
    settings_.update(https_patch);
    ClientOptions options;
    options.directory = directory();
    options.ca_file = env.acme_ca_file;
    client = std::make_unique<Client>(ex_, _account_key(), options);
    auto opening = client->account(email);
    co_await std::move(opening);
    job.step = CHECKING;
    // Each order gets a fresh certificate key; only the account key is kept between orders.
    Key cert_key = new_key();
    Publish publish = [this](std::string t, std::string ka) { return _publish(std::move(t), std::move(ka)); };
    Unpublish unpublish = [this](std::string t) { return _unpublish(std::move(t)); };
    auto issuing = client->issue(address, cert_key, publish, unpublish);
    const std::string chain = co_await std::move(issuing);
    _install(chain, cert_key);
    // Comes after _install(), so the setting never asks for the CA's pair before its files are in
    // place.
    settings_.update({{"https", {{"mode", "letsencrypt"}}}});
    std::optional<CertInfo> info = cert_info(platform::utf8_under(acme_dir(), "cert.pem"));
    const std::string not_after = info ? info->not_after : "";
    job = Job{JobState::done, iso(), address, "", info ? info->json() : Json(nullptr), std::nullopt, std::nullopt};
    store_.audit(who, "https_certificate_issued",
                 Json{{"address", address}, {"not_after", not_after}, {"staging", directory() == STAGING}});
    ports_.notify("info", "Free HTTPS certificate for " + address + " is in use, valid until " +
                              minutes_text(not_after) + " UTC. It renews by itself.");
  } catch (const AcmeError& e) {
    job = failed(explain(e, address, public_ip), address);
    store_.audit(who, "https_certificate_failed",
                 Json{{"address", address}, {"code", e.code}, {"detail", cut_utf8(e.detail, AUDIT_DETAIL_CHARS)}});
  } catch (const ListenerError& e) {
    const std::string text = e.what();
    // The words decide here, and a held port's number where they say nothing.
    const bool in_use = to_lower(text).find("in use") != std::string::npos ||
                        port_failure(e.code().value(), text) == PortFailure::in_use;
    job = failed(_msg(in_use ? "port_in_use" : "port_denied", detail_of(text)), address);
  } catch (const std::exception& e) {
    // A cancellation is not a certificate failure, so it is neither logged nor recorded in the
    // job; it is thrown again below.
    if (!net::is_cancellation(e)) {
      LOG_ERROR(log(), "certificate: {}", e.what());
      job = failed(_msg("other", detail_of(cut_utf8(e.what(), AUDIT_DETAIL_CHARS))), address);
    }
  }
  // However the order ended, cancellation too: nothing of it outlives it.
  if (client) client->close();
  tokens.clear();
  close_listener();
  // The catch above may have swallowed the cancellation, so the state is asked here. Without this
  // the caller, renew_loop() for one, would carry on after being told to stop.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return job;
}

// ---- installing -----------------------------------------------------------

void CertManager::_install(const std::string& chain_pem, const Key& cert_key) {
  // A certificate this executor cannot read would be chosen at no later
  // start and shown nowhere: it goes no further than here.
  if (!cert_info_of(chain_pem))
    throw std::runtime_error("the certificate Let's Encrypt sent does not decode (its names or dates)");
  const fs::path dir = platform::utf8_path(acme_dir());
  platform::create_owner_only_folders(dir);
  // Both files are first written under ".new" names, so a failure while writing leaves the pair in
  // use untouched.
  const fs::path key_new = dir / "key.pem.new";
  const fs::path cert_new = dir / "cert.pem.new";
  // The key is written before the certificate. finish_install() depends on it: a new certificate
  // without a new key can then only mean a stop between the two renames.
  replace_private_file(platform::path_utf8(key_new), key_pem(cert_key));
  replace_file(platform::path_utf8(cert_new), chain_pem);
  if (ssl_context) {
    // Loading before the renames also tests the pair: if it does not load, the exception leaves
    // the installed files as they were.
    ssl_context->load(cert_new, key_new);
    switched_at = env.monotonic();
    serving_obtained = true;
  }
  // The key goes first, matching what finish_install() completes. With the order reversed, a stop
  // in between would leave a new certificate beside the old key, and nothing would repair it.
  fs::rename(key_new, dir / "key.pem");
  fs::rename(cert_new, dir / "cert.pem");
}

// The mode is saved before reload(), because active_files() reads it to choose the pair. The CA's
// files stay on disk.
Json CertManager::use_builtin(const std::string& who) {
  settings_.update({{"https", {{"mode", "builtin"}}}});
  reload();
  store_.audit(who, "https_builtin", Json::object());
  return status();
}

// Chooses the pair anew and loads it into the live context, returning its source word, or an empty
// string when there is no context. This is also how an expired certificate is dropped, as
// active_files() passes it over.
std::string CertManager::reload() {
  if (!ssl_context) return "";
  ActiveFiles pair = active_files(settings_, ddir_, env_or_empty("EXECUTOR_PUBLIC_HOST"));
  log_passed_over(pair);
  ssl_context->load(platform::utf8_path(pair.cert_path), platform::utf8_path(pair.key_path));
  switched_at = env.monotonic();
  serving_obtained = pair.source == CertSource::letsencrypt;
  return source_word(pair.source);
}

namespace {

// The built-in pair's context. A pair that does not load or read (a file
// damaged on disk) would stop every start: it is made again, with a
// warning, since it is this executor's own and nothing else can mend it.
std::shared_ptr<net::ServerTls> builtin_context(const std::string& ddir, const std::string& host) {
  const std::string folder = ddir.empty() ? data_dir() : ddir;
  CertFiles builtin = ensure_cert(folder, host);
  try {
    if (!cert_info(builtin.cert_path)) throw std::runtime_error("its certificate does not decode");
    return std::make_shared<net::ServerTls>(platform::utf8_path(builtin.cert_path),
                                            platform::utf8_path(builtin.key_path));
  } catch (const std::exception& e) {
    LOG_WARN(log(), "the built-in certificate does not load, making a new one (browsers will ask again): {}",
             e.what());
  }
  // Removing the certificate is what has ensure_cert() make a new pair. A failure from here on is
  // not caught and reaches the caller, so it is tried once and not in a loop.
  fs::remove(platform::utf8_path(builtin.cert_path));
  builtin = ensure_cert(folder, host);
  return std::make_shared<net::ServerTls>(platform::utf8_path(builtin.cert_path),
                                          platform::utf8_path(builtin.key_path));
}

}  // namespace

// Builds the context to start serving with. If the CA's pair cannot be chosen or loaded, it falls
// back to the built-in one instead of failing the start.
std::shared_ptr<net::ServerTls> serving_context(const Settings& settings, const std::string& ddir,
                                                const std::string& host, bool* obtained) {
  if (obtained) *obtained = false;
  std::optional<ActiveFiles> pair;
  try {
    pair = active_files(settings, ddir, host);
    log_passed_over(*pair);
    if (pair->source == CertSource::letsencrypt) {
      auto ctx =
          std::make_shared<net::ServerTls>(platform::utf8_path(pair->cert_path), platform::utf8_path(pair->key_path));
      // Set only after the context was built, so a pair that failed to load is not reported as
      // obtained.
      if (obtained) *obtained = true;
      return ctx;
    }
  } catch (const std::exception& e) {
    // An empty pair means that choosing failed; a filled one means that loading the chosen pair
    // did. The log line differs accordingly.
    if (pair)
      LOG_ERROR(log(), "the Let's Encrypt certificate does not load, serving the built-in one: {}", e.what());
    else
      LOG_ERROR(log(), "the certificate in force could not be chosen, serving the built-in one: {}", e.what());
  }
  return builtin_context(ddir, host);
}

void finish_install(const std::string& ddir) {
  const fs::path dir = platform::utf8_path(_dir(ddir));
  std::error_code ec;
  // Both ".new" files present means neither was renamed, so the old pair is still whole and stays.
  // Only the certificate left means the key is already in place, and the second rename is made up
  // for here.
  if (fs::exists(dir / "cert.pem.new", ec) && !fs::exists(dir / "key.pem.new", ec))
    fs::rename(dir / "cert.pem.new", dir / "cert.pem");
}

// ---- renewal --------------------------------------------------------------

bool CertManager::renew_due(std::optional<std::time_t> now) const {
  std::optional<CertInfo> info = cert_info(platform::utf8_under(acme_dir(), "cert.pem"));
  if (!info) return false;
  const double left = static_cast<double>(info->not_after_time - now.value_or(env.utc_now()));
  // Due in the last third of the lifetime, but no later than 12 hours before the end: a 90-day
  // certificate from 30 days left, a 6-day one from 2 days. An expired one has a negative rest and
  // is due as well.
  return left < std::max(info->lifetime_s / 3, MIN_RENEW_LEFT_S);
}

asio::awaitable<void> CertManager::renew_pass() {
  try {
    const Json s = settings();
    if (!server_mode() || text_at(s, "mode") != "letsencrypt") co_return;
    if (renew_due()) {
      // Agreement and force are passed as true because nobody is there to confirm: without force,
      // a server behind a router would be refused at each renewal.
      auto renewing = issue(text_at(s, "address_type", "ip"), text_at(s, "domain"), text_at(s, "email"), true,
                            true, "executor");
      const Job result = co_await std::move(renewing);
      if (result.state == JobState::failed) {
        const std::string title = result.error ? result.error->title : "";
        // The same failure is announced once, not at each pass. A different title, or a pass that
        // did not fail in between, makes it be told again.
        if (title != last_fail_note_) {
          last_fail_note_ = title;
          ports_.notify("warn", "HTTPS certificate renewal failed: " + title +
                                    ". The current certificate is kept; the executor tries again every hour.");
        }
      } else {
        last_fail_note_.clear();
      }
    }
    // Runs after a failed renewal too and when none was due, so the pass notices by itself that
    // the certificate has run out.
    const std::string src = reload();
    // Warns on the change to the built-in pair only; later passes find last_source_ already set to
    // it.
    if (src == "builtin" && last_source_ != "builtin")
      ports_.notify("warn",
                    "The free HTTPS certificate ran out, so the built-in one is in use (browsers will warn "
                    "again). See Settings > HTTPS.");
    last_source_ = src;
  } catch (const std::exception& e) {
    // Cancellation has to get through to end renew_loop(). Other errors are logged, and the next
    // pass tries again.
    if (net::is_cancellation(e)) throw;
    LOG_WARN(log(), "certificate renewal: {}", e.what());
  }
}

// The first pass runs at once, before any sleep, so a certificate that came due while the executor
// was down is renewed at start. The loop ends only by an exception, such as a cancelled sleep.
asio::awaitable<void> CertManager::renew_loop() {
  for (;;) {
    co_await renew_pass();
    auto sleeping = env.sleep(RENEW_EVERY_S);
    co_await std::move(sleeping);
  }
}

}  // namespace executor::certs
