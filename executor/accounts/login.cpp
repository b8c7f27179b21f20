// The broker login flow: browser logins and their callbacks, and one login
// attempt through the account's driver with the state a multi-step login
// carries between attempts.
#include "executor/accounts/login.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/live_switch.h"
#include "executor/accounts/profiles.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/signing.h"

namespace executor {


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
// Starts with a space because complete_login appends it to the broker's label.
constexpr const char* MACHINE_UNKNOWN =
    " needs this machine's public IP and MAC address, and they couldn't be detected. Set them under Settings > "
    "Advanced > This machine.";

// 16 URL-safe characters from 12 bytes of the system's secure random source.
std::string new_state_token() {
  unsigned char bytes[12];
  // RAND_bytes reports success only as 1; on any other result the bytes may be unfilled, so no
  // token is made from them.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes for a login state");
  return b64u(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// For these brokers complete_login refuses to start until both source_ip and mac are filled in.
bool needs_machine(const std::string& broker) { return broker == "angelone" || broker == "motilal"; }
}  // namespace

LoginFlow::LoginFlow(DriverAccounts& drivers, AccountSessions& sessions, Gateway& gateway, Profiles& profiles,
                     const WallClock& wall)
    : drivers_(drivers), sessions_(sessions), gateway_(gateway), profiles_(profiles), wall_(wall) {}

// Keeps two records: the broker's latest login, which a callback without a state resolves to, and
// every account in progress there, which shows whether that answer is unambiguous. An account that
// starts again overwrites its own time, so it counts once.
void LoginFlow::note_pending(const std::string& broker, const std::string& ref, double at) {
  pending_login_[broker] = LoginEntry{ref, at};
  auto& waiting = pending_refs_[broker];
  // An entry is dropped once its age reaches the limit: one noted at 1000 stays at 1599 and goes
  // at 1600.
  std::erase_if(waiting, [&](const auto& e) { return !(at - e.second < PENDING_LOGIN_S); });
  waiting[ref] = at;
}

std::optional<std::string> LoginFlow::login_url(const std::string& ref, const std::string& redirect_uri) {
  const brokers::BrokerDriver& d = drivers_.driver(ref);
  if (!live_allowed()) throw LiveBlocked(LOGIN_OFF);
  std::string token = new_state_token();
  double t = wall_();
  // Expired states are cleared whenever a new one is issued, so abandoned logins do not pile up.
  std::erase_if(login_states_, [&](const auto& e) { return !(t - e.second.at < LOGIN_STATE_S); });
  login_states_[token] = LoginEntry{ref, t};
  note_pending(d.name, ref, t);
  return d.login_url(drivers_.account(ref), redirect_uri, token);
}

// A callback with a state must bring back a live state issued here, once; only
// a callback without one falls back to the broker's pending login, and only
// while that login is the broker's one login in progress, so two overlapping
// logins can never swap their sessions.
std::string LoginFlow::callback_account(const std::string& broker, const Json& params) {
  double t = wall_();
  std::string st = reader::text_or_empty(reader::member(params, "state"));
  if (!st.empty()) {
    auto it = login_states_.find(st);
    if (it == login_states_.end() || !(t - it->second.at < LOGIN_STATE_S)) throw BrokerError(NO_SUCH_LOGIN);
    // Copied before the erase, which destroys the entry. With the entry gone, a second callback
    // carrying the same state is refused.
    std::string ref = it->second.ref;
    login_states_.erase(it);
    return ref;
  }
  auto pending = pending_login_.find(broker);
  if (pending == pending_login_.end() || !(t - pending->second.at < PENDING_LOGIN_S)) throw BrokerError(NO_SUCH_LOGIN);
  if (auto refs = pending_refs_.find(broker); refs != pending_refs_.end()) {
    auto live = [&](const auto& e) { return t - e.second < PENDING_LOGIN_S; };
    // Only unexpired entries count, since old ones stay in the map until the next note_pending.
    // With A started at 0 and B at 500, a callback at 550 is refused, while at 650 only B is live
    // and is returned.
    if (std::count_if(refs->second.begin(), refs->second.end(), live) > 1) throw BrokerError(TWO_LOGINS);
  }
  return pending->second.ref;
}

// The arguments are taken by value because the coroutine can be suspended past the life of the
// caller's originals.
awaitable<Json> LoginFlow::complete_login(std::string ref, Json params, std::string who) {
  const brokers::BrokerDriver& d = drivers_.driver(ref);
  brokers::Account acct = drivers_.account(ref);
  acct.creds = d.login_creds(acct.creds);
  if (needs_machine(d.name) && (acct.source_ip.empty() || acct.mac.empty()))
    throw BrokerError(d.label + MACHINE_UNKNOWN);

  // Filled by the logged Send during the login and handed to the profile refresh at the end.
  auto replies = std::make_shared<Json>(Json::array());
  brokers::Send send = gateway_.logged_send(ref, replies);
  if (!params.is_object()) params = Json::object();
  // A state supplied by the caller wins and leaves the kept one in place. Otherwise the kept state
  // is moved into this attempt and forgotten, so it serves one attempt unless the driver asks for
  // another step.
  if (auto kept = pending_state_.find(ref); !params.contains("_state") && kept != pending_state_.end()) {
    params["_state"] = std::move(kept->second);
    pending_state_.erase(kept);
  }

  brokers::TextMap session;
  try {
    auto attempt = d.login(acct, params, send);
    session = co_await std::move(attempt);
  } catch (const brokers::Pending&) {
    // Only the start of the wait is noted; the exception still reaches the caller and no session
    // is saved.
    awaiting_notify_[ref] = wall_();
    throw;
  } catch (const brokers::NeedInput& e) {
    // Only a step that continues at an address is remembered here; any other request for input
    // just goes on to the caller.
    if (!e.state.get("url").empty()) {
      const double t = wall_();
      pending_state_[ref] = e.state.to_json();
      note_pending(d.name, ref, t);
      // The driver's own state in the return address binds the callback to
      // this account, as a state that login_url issues does.
      if (!e.callback_state.empty()) {
        std::erase_if(login_states_, [&](const auto& s) { return !(t - s.second.at < LOGIN_STATE_S); });
        login_states_[e.callback_state] = LoginEntry{ref, t};
      }
    }
    throw;
  }

  // Reached only when the driver returned a session. It is saved before the profile is read, so a
  // failing profile read comes after the save.
  sessions_.save_session(ref, session.to_json(), who);
  pending_login_.erase(d.name);
  // Only this account leaves the set; other accounts' logins at the broker still count.
  if (auto refs = pending_refs_.find(d.name); refs != pending_refs_.end()) refs->second.erase(ref);
  auto profile = profiles_.refresh(ref, *replies);
  co_return co_await std::move(profile);
}

std::optional<double> LoginFlow::awaiting_notify(const std::string& ref) const {
  auto it = awaiting_notify_.find(ref);
  if (it == awaiting_notify_.end()) return std::nullopt;
  return it->second;
}

void LoginFlow::move_account(const std::string& src, const std::string& dst) {
  // The time moved from src replaces one dst already had; when src has none, dst keeps its own.
  if (auto entry = awaiting_notify_.extract(src)) awaiting_notify_.insert_or_assign(dst, entry.mapped());
}

}  // namespace executor
