// The broker login flow: browser logins and their callbacks, one login
// attempt through the account's driver with the state a multi-step login
// carries between attempts, storing a finished session, and user logouts.
#include "executor/accounts/accounts.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "executor/brokers/kit_json.h"
#include "executor/core/signing.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace kit = brokers::kit;

namespace {
constexpr const char* LOGIN_OFF =
    "Broker access is off on this executor, so it can't log in to your broker. Remove the "
    "EXECUTOR_ALLOW_LIVE=0 setting and restart it.";
constexpr const char* NO_SUCH_LOGIN =
    "This broker login wasn't started from this executor, or it took longer than 10 minutes. Start the login "
    "again.";
constexpr const char* TWO_LOGINS =
    "More than one account of this broker started a login in the last 10 minutes, so this reply can't be "
    "matched to its account. Log in one account at a time: wait 10 minutes, then start the login again.";
constexpr const char* MACHINE_UNKNOWN =
    " needs this machine's public IP and MAC address, and they couldn't be detected. Set them under Settings > "
    "Advanced > This machine.";

// 16 URL-safe characters from 12 bytes of the system's secure random source.
std::string new_state_token() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes for a login state");
  return b64u(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool needs_machine(const std::string& broker) { return broker == "angelone" || broker == "motilal"; }
}  // namespace

void Accounts::_note_pending(const std::string& broker, const std::string& ref, double at) {
  pending_login[broker] = LoginEntry{ref, at};
  auto& waiting = pending_refs[broker];
  std::erase_if(waiting, [&](const auto& e) { return !(at - e.second < PENDING_LOGIN_S); });
  waiting[ref] = at;
}

std::optional<std::string> Accounts::login_url(const std::string& ref, const std::string& redirect_uri) {
  const brokers::BrokerDriver& d = driver(ref);
  if (!live_allowed()) throw LiveBlocked(LOGIN_OFF);
  std::string token = new_state_token();
  double t = wall();
  std::erase_if(login_states, [&](const auto& e) { return !(t - e.second.at < LOGIN_STATE_S); });
  login_states[token] = LoginEntry{ref, t};
  _note_pending(d.name, ref, t);
  return d.login_url(account(ref), redirect_uri, token);
}

// A callback with a state must bring back a live state issued here, once; only
// a callback without one falls back to the broker's pending login, and only
// while that login is the broker's one login in progress, so two overlapping
// logins can never swap their sessions.
std::string Accounts::callback_account(const std::string& broker, const Json& params) {
  double t = wall();
  std::string st = kit::text_or_empty(kit::member(params, "state"));
  if (!st.empty()) {
    auto it = login_states.find(st);
    if (it == login_states.end() || !(t - it->second.at < LOGIN_STATE_S)) throw BrokerError(NO_SUCH_LOGIN);
    std::string ref = it->second.ref;
    login_states.erase(it);
    return ref;
  }
  auto pending = pending_login.find(broker);
  if (pending == pending_login.end() || !(t - pending->second.at < PENDING_LOGIN_S)) throw BrokerError(NO_SUCH_LOGIN);
  if (auto refs = pending_refs.find(broker); refs != pending_refs.end()) {
    auto live = [&](const auto& e) { return t - e.second < PENDING_LOGIN_S; };
    if (std::count_if(refs->second.begin(), refs->second.end(), live) > 1) throw BrokerError(TWO_LOGINS);
  }
  return pending->second.ref;
}

awaitable<Json> Accounts::complete_login(std::string ref, Json params) {
  const brokers::BrokerDriver& d = driver(ref);
  brokers::Account acct = account(ref);
  acct.creds = d.login_creds(acct.creds);
  if (needs_machine(d.name) && (acct.source_ip.empty() || acct.mac.empty()))
    throw BrokerError(d.label + MACHINE_UNKNOWN);

  auto replies = std::make_shared<Json>(Json::array());
  brokers::Send send = _logged_send(ref, replies);
  if (!params.is_object()) params = Json::object();
  if (auto kept = pending_state.find(ref); !params.contains("_state") && kept != pending_state.end()) {
    params["_state"] = std::move(kept->second);
    pending_state.erase(kept);
  }

  brokers::TextMap session;
  try {
    auto attempt = d.login(acct, params, send);
    session = co_await std::move(attempt);
  } catch (const brokers::Pending&) {
    awaiting_notify[ref] = wall();
    throw;
  } catch (const brokers::NeedInput& e) {
    if (!e.state.get("url").empty()) {
      pending_state[ref] = e.state.to_json();
      _note_pending(d.name, ref, wall());
    }
    throw;
  }

  save_session(ref, session.to_json());
  pending_login.erase(d.name);
  if (auto refs = pending_refs.find(d.name); refs != pending_refs.end()) refs->second.erase(ref);
  auto profile = refresh_profile(ref, *replies);
  co_return co_await std::move(profile);
}

void Accounts::save_session(const std::string& ref, Json session, const std::string& who) {
  session["_at"] = iso(now());
  store.x("UPDATE accounts SET session=?, session_day=? WHERE account_ref=?", {vault.seal(session), today(), ref});
  if (on_session_saved) {
    try {
      on_session_saved(ref);
    } catch (const std::exception&) {
      // The hook's followers (peer sync, engine) report their own failures.
    }
  }
  store.x("DELETE FROM kv WHERE k=?", {std::string(LOGOUT_KEY) + ref});
  auto row = get_row(ref);
  store.audit(who, "broker_login", Json{{"account_ref", ref}, {"broker", row ? (*row)["broker"] : Json()}});
}

std::optional<std::string> Accounts::logged_out_at(const std::string& ref) {
  Json at = store.get(std::string(LOGOUT_KEY) + ref);
  if (at.is_null()) return std::nullopt;
  return kit::text(at);
}

void Accounts::logout(const std::string& ref, const std::string& who) {
  auto row = get_row(ref);
  if (!row) throw std::out_of_range("account " + ref + " not found");
  Json broker = (*row)["broker"];
  if (broker == "paper") throw std::invalid_argument("A practice account has no broker login.");
  store.put(std::string(LOGOUT_KEY) + ref, iso(now()));
  store.x("UPDATE accounts SET session=NULL WHERE account_ref=?", {ref});
  ended.erase(ref);
  store.audit(who, "broker_logout", Json{{"account_ref", ref}, {"broker", broker}});
}

}  // namespace executor
