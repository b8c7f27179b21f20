// The standby becoming the active executor: the other executor's last state
// loaded, the single-session accounts logged in, every broker re-read, and
// the points from which the service is to replay the missed alerts.
#include <algorithm>
#include <set>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/login.h"
#include "executor/accounts/profiles.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/ledger/alerts.h"
#include "executor/net/loop.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

// Makes this executor the active one and returns where each client's alerts should resume.
// takeover marks itself active, loads the last state kept from the other executor, then logs in
// the accounts that allow a single session, and only then re-reads the brokers, since those reads
// need sessions. Failed logins and a failed resync are written into the record and don't stop the
// takeover, while cancellation always passes through. The record ends up in last_takeover and in
// the audit log.
constexpr std::size_t LOGIN_ERROR_MAX = 100;
constexpr std::size_t RESYNC_ERROR_MAX = 200;
constexpr const char* SHARED_LOGIN = "logged in (shared by the other executor)";

bool refused(const Json& result) { return reader::counts(reader::member(result, "error")); }

// Phase back to empty however the guarded steps end.
struct PhaseReset {
  // A reference to the Pair's own phase, so the destructor clears it on return, on an exception
  // and on cancellation alike. state_frame sends nothing while the phase is "taking_over", so a
  // phase left behind would silence this executor.
  std::string& phase;
  ~PhaseReset() { phase.clear(); }
};

}  // namespace

// takeover calls this last, so the numbers come from the store as it stands after the state was
// applied. A client whose highest number is 41 gets from_seq 41; one listed twice is looked up
// once.
Json Pair::resume_map() {
  Json out = Json::object();
  for (const std::string& client : _clients())
    if (!out.contains(client)) out[client] = object_of("from_seq", Alerts(store).max_seq("zentrovia", client));
  return out;
}

// Tries the cheap way first: a profile refresh that works shows that the session is usable, and
// logging in again could end it for a broker that allows one at a time. Otherwise it logs in where
// eligible() permits and asks the user for the rest. The map returned holds one text per account
// handled.
boost::asio::awaitable<Json> Pair::_single_session_logins() {
  Json out = Json::object();
  for (const AccountRow& row : accounts.rows.rows({.enabled_only = true, .with_roles = false, .without_texts = true})) {
    if (!single_session(row) || row.draft) continue;
    const std::string ref = row.account_ref;
    Json profile;
    try {
      auto reading = accounts.profiles.refresh(ref);
      profile = co_await std::move(reading);
    } catch (const std::exception& e) {
      // A cancelled wait must end the whole coroutine and not be noted as this account's failure.
      if (net::is_cancellation(e)) throw;
      profile = object_of("error", e.what());
    }
    std::string result;
    // An empty or non-object profile proves no session, so it leads to a login just as an error
    // does.
    if (profile.is_object() && !profile.empty() && !refused(profile)) {
      out[ref] = SHARED_LOGIN;
      continue;
    }
    if (eligible(row)) {
      try {
        auto login = accounts.login.complete_login(ref, Json::object());
        const Json got = co_await std::move(login);
        result = refused(got) ? "error: " + cut_utf8(reader::text_at(got, "error"), LOGIN_ERROR_MAX) : "logged in";
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        result = "error: " + cut_utf8(e.what(), LOGIN_ERROR_MAX);
      }
    } else {
      result = "needs you";
    }
    // Tests the prefix, so both "needs you" and any "error: ..." text raise the urgent notice.
    if (!result.starts_with("logged in"))
      engine.notices().notify("urgent",
                    "Log in " + account_label(row) +
                        " now: this executor took over and that broker allows only one login at a time.",
                    nullptr, std::string("login_needed"), "", ref);
    out[ref] = result;
  }
  co_return out;
}

// The reason is taken by value because the coroutine still uses it after its waits.
boost::asio::awaitable<Json> Pair::takeover(std::string reason) {
  // Flags, opening and loading follow each other with no wait, so nothing
  // else sees this executor active with the state half loaded.
  phase = "taking_over";
  active = true;
  active_since = iso();
  Json record = object_of("reason", reason, "at", iso());
  {
    PhaseReset guard{phase};
    const Json in = PairKept(store).state_in();
    const std::string blob = reader::text_at(in, "blob");
    if (!blob.empty()) {
      const Json st = open_state(blob, reader::text_at(cfg(), "id"), secret());
      record["applied"] = apply_state(st);
      record["state_at"] = reader::member_or_null(st, "at");
      // The other executor's paper orders are not on this paper exchange.
      engine.tracking().paper_orphans();
    } else {
      record["applied"] = nullptr;
      engine.notices().notify("warn",
                    "Took over without the other executor's state (it never sent one): positions are read from the "
                    "brokers only. Check each strategy's book.",
                    nullptr, std::string("pair_no_state"));
    }
    auto logging_in = _single_session_logins();
    record["logins"] = co_await std::move(logging_in);
    if (sync) {
      const std::vector<std::string> refs = accounts.rows.refs({.enabled_only = true});
      try {
        // Four random bytes give the run an id of its own, "takeover-" and eight hex digits.
        auto resync = sync->full_resync(refs, "takeover-" + to_hex(random_bytes(4)), "pair", true);
        const Json got = co_await std::move(resync);
        if (got.is_object()) {
          Json oks = Json::object();
          // Cuts each account's result down to its "ok" member; a result without one is recorded
          // whole.
          for (const auto& [ref, res] : got.items())
            oks[ref] = res.is_object() && res.contains("ok") ? res.at("ok") : res;
          record["resync"] = oks;
        } else {
          record["resync"] = nullptr;
        }
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        record["resync_error"] = cut_utf8(e.what(), RESYNC_ERROR_MAX);
      }
    }
  }
  last_takeover = record;
  store.audit("pair", "takeover", record);
  std::string r = reason;
  // Only the notice gets the readable form: a reason such as "link_lost" reads "link lost" there,
  // while the record keeps the underscore.
  std::replace(r.begin(), r.end(), '_', ' ');
  engine.notices().notify("warn",
                "This executor is now the ACTIVE one of the pair (" + r +
                    "). It loaded the other executor's positions and re-read the brokers.",
                nullptr, std::string("pair_takeover"));
  co_return resume_map();
}

}  // namespace executor
