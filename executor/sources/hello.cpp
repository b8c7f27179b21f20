// What the executor tells the service about itself: the build, the identity,
// the client headers, and the hello with one proof per key and the resume
// point of each user.

#include <algorithm>
#include <chrono>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/base.h"
#include "executor/brokers/registry.h"
#include "executor/core/platform.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/core/versions.h"
#include "executor/ledger/alerts.h"
#include "executor/net/machine.h"
#include "executor/sources/link_text.h"
#include "executor/sources/pair_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/source_secrets.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

using link::str;

namespace {

constexpr std::size_t TAG_MAX = 40;
constexpr std::size_t NONCE_BYTES = 12;

std::string unix_seconds_text() {
  using namespace std::chrono;
  return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

Json build_info() {
  const platform::SystemName u = platform::system_name();
  std::string kind = update_kind();
  return Json{{"version", VERSION},
              {"kind", kind.empty() ? "source" : kind},
              {"os", to_lower(u.sysname)},
              {"arch", to_lower(u.machine)}};
}

std::vector<std::pair<std::string, std::string>> client_headers() {
  Json b = build_info();
  std::string version = b["version"], kind = b["kind"], os = b["os"], arch = b["arch"];
  return {{"User-Agent", "ZentroviaExecutor/" + version + " (" + kind + "; " + os + "/" + arch + ")"},
          {"X-Executor-Version", version},
          {"X-Executor-Kind", kind}};
}

bool SignalSource::_newer(const std::string& v) {
  try {
    return newer(v, VERSION);
  } catch (const std::exception&) {
    return false;
  }
}

Json SignalSource::identity() const {
  Json section = settings_.section("executor");
  Json m = machine_ ? machine_() : Json::object();
  std::string os = build_info()["os"];
  return Json{{"tag", cut_utf8(str(section, "tag"), TAG_MAX)},
              {"machine",
               {{"public_ip", str(m, "public_ip")},
                {"local_ip", machine::local_ip()},
                {"kind", os == "windows" ? "windows" : os == "darwin" ? "mac" : "server"}}}};
}

Json SignalSource::operator_key() const {
  Json ks = keys();
  if (ks.empty()) return nullptr;
  std::string op = str(cfg(), "operator");
  for (const Json& k : ks)
    if (str(k, "client") == op) return k;
  return ks.front();
}

std::string SignalSource::secret(const std::string& key_id) const {
  std::string id = key_id;
  if (id.empty()) {
    Json op = operator_key();
    if (!op.is_null()) id = str(op, "key");
  }
  if (id.empty()) return "";
  return SourceSecrets(store_, vault_).zentrovia(id);
}

std::int64_t SignalSource::legacy_seq(const Json& k) {
  Json op = operator_key();
  if (op.is_null() || str(op, "key") != str(k, "key")) return 0;
  return Alerts(store_).newest_seq_without_client(name);
}

Json SignalSource::_hello(const Json& c) {
  std::string eid = install_id();
  std::string path = "/v0/ws?executor_id=" + eid;
  Json proofs = Json::array();
  Json resume = Json::object();
  for (const Json& k : keys()) {
    std::string s = secret(str(k, "key"));
    if (s.empty()) continue;
    std::string ts = unix_seconds_text();
    std::string nonce = to_hex(random_bytes(NONCE_BYTES));
    proofs.push_back(Json{{"key", str(k, "key")},
                          {"auth", {{"ts", ts}, {"nonce", nonce}, {"sig", hmac_auth(s, "GET", path, "", ts, nonce)}}}});
    std::string client = str(k, "client");
    std::int64_t n = Alerts(store_).max_seq(name, client);
    if (n == 0) n = legacy_seq(k);
    resume[client] = n != 0 ? Json{{"from_seq", n}} : Json{{"from", "day_start"}};
  }
  std::vector<std::string> drivers = brokers::drivers().names();
  std::sort(drivers.begin(), drivers.end());
  bool reports = link::truthy(c, "reports") || !c.contains("reports");
  Json hello{{"t", "hello"},     {"v", 1},          {"executor_id", eid}, {"version", VERSION},
             {"build", build_info()}, {"drivers", drivers}, {"reports", reports}, {"keys", proofs},
             {"resume", resume}};
  Json id = identity();
  for (auto& [key, value] : id.items()) hello[key] = value;
  if (pair_) {
    Json membership = pair_->hello();
    if (membership.is_object() && !membership.empty()) hello["pair"] = membership;
  }
  if (reports) {
    Json accounts = Json::array();
    for (const AccountRow& r :
         accounts_.rows.rows({.enabled_only = true, .with_roles = false, .without_texts = true}))
      accounts.push_back(Json{{"account_ref", r.account_ref}, {"broker", r.broker}, {"label", r.label}});
    hello["accounts"] = accounts;
  }
  state_ = "replaying";
  return hello;
}

}  // namespace executor
