// Gates of manual operations (who may order them, whether the executor
// accepts them, why a live account cannot take one) and the account jobs
// that run through the order sync: resync and funds refresh.
#include <algorithm>
#include <functional>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/operations/order_sync_port.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/envelope.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// Who a job is ordered by, as the order sync journals it.
std::string job_who(const std::string& client) { return client.empty() ? "zentrovia" : "zentrovia:" + client; }

// The refusal of an account job before it starts (`wait` gives the seconds
// of its cooldown left), or null when it may start.
Json job_refusal(const std::optional<std::string>& ref, const std::vector<std::string>& refs,
                 const std::function<int()>& wait) {
  // An account was named but the scope for it is empty. Without a name, an empty scope is not
  // refused here.
  if (ref && refs.empty()) return Json{{"result", "refused"}, {"reason", "account_missing"}};
  // The wait is a callback so that the cooldown is asked for only once the scope has passed. With
  // 12 seconds left the answer is busy with retry_after_s 12; 0 lets the job start.
  if (const int w = wait(); w != 0) return Json{{"result", "refused"}, {"reason", "busy"}, {"retry_after_s", w}};
  return nullptr;
}

}  // namespace

bool Operations::zentrovia_manual() {
  // Kept by name: the readers answer references into it.
  const Json sources = *decisions_.reads.setting("sources");
  const Json* v = reader::member(reader::object_at(sources, "zentrovia"), "accept_manual");
  // A missing or null accept_manual counts as on; only a value that is there can turn manual
  // operations off.
  return !v || v->is_null() || reader::counts(v);
}

// Once a key of the source names a client, only the operator and clients whose share is "all" may
// order; with no such key everyone may. With clients A, B (share "all") and C and no operator set,
// A is the operator as the first one: A and B pass, while C and an unlisted client are refused.
bool Operations::_manual_allowed(const std::string& source, const std::string& client) {
  const Json sources = *decisions_.reads.setting("sources");
  const Json& cfg = reader::object_at(sources, source);
  std::vector<Json> keyed;
  for (const Json& k : reader::list_at(cfg, "keys"))
    if (!reader::blank(reader::member(k, "client"))) keyed.push_back(k);
  if (keyed.empty()) return true;
  std::string op = reader::text_or_empty(reader::member(cfg, "operator"));
  if (op.empty()) op = reader::text(*reader::member(keyed.front(), "client"));
  for (const Json& k : keyed) {
    const std::string c = reader::text(*reader::member(k, "client"));
    if (c != client) continue;
    // The first entry for the client decides; later ones are not read.
    return c == op || reader::text_or_empty(reader::member(k, "share")) == "all";
  }
  return false;
}

// An empty text means that no block was found. Otherwise it is the first reason that holds, so an
// account switched off is reported as that before its login is looked at.
std::string Operations::_manual_live_block(const AccountRow& row) {
  if (!row.enabled) return "account_off";
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(row.broker);
  if (!d || !d->orders_supported) return "orders_not_supported";
  return accounts.sessions.may_trade(row) ? "" : "not_logged_in";
}

// Picks from the strategies that hold positions on the account, so an empty list means no match
// among them. The wanted name is tried as a local id, then as the id local_sid makes of it and the
// client, then against remote ids. The first way that matches ends the search, and only the last
// can give several.
std::vector<std::string> Operations::_manual_sids(const std::string& ref, const Json& want, const std::string& client) {
  std::vector<std::string> held = Positions(store).open_strategies(ref);
  if (reader::blank(want) || (want.is_object() && want.empty())) return held;
  std::string wanted_client = client;
  std::string wanted;
  if (want.is_object()) {
    // An object's own client replaces the caller's, even when it is blank, and strategy_id goes
    // before id.
    wanted_client = reader::text_or_empty(reader::member(want, "client"));
    const Json* id = reader::member(want, "strategy_id");
    wanted = reader::text_or_empty(reader::blank(id) ? reader::member(want, "id") : id);
  } else {
    wanted = reader::text(want);
  }
  auto is_held = [&](const std::string& sid) { return std::find(held.begin(), held.end(), sid) != held.end(); };
  if (is_held(wanted)) return {wanted};
  if (const std::string local = local_sid(wanted_client, wanted); is_held(local)) return {local};
  std::vector<std::string> out;
  for (const std::string& sid : held) {
    if (const std::string remote = Strategies(store).remote_id_of(sid); !remote.empty() && remote == wanted)
      out.push_back(sid);
  }
  return out;
}

// Starts the job and answers at once: started does not mean done. The alert's id doubles as the
// resync_id, which ties the answer to the job it began.
Json Operations::_manual_resync(const Json& env, const std::optional<std::string>& ref, const std::string& client) {
  if (!order_sync_) return Json{{"result", "refused"}, {"reason", "not_running"}};
  const std::vector<std::string> refs = order_sync_->resync_scope(ref);
  if (Json no = job_refusal(ref, refs, [&] { return order_sync_->resync_wait(ref); }); !no.is_null()) return no;
  const bool hard = reader::counts(reader::member(reader::object_at(env, "body"), "hard"));
  const std::string id = envelope::alert_id(env);
  order_sync_->start_resync(refs, id, job_who(client), ref, hard);
  return Json{{"result", "started"}, {"resync_id", id}, {"accounts", refs}};
}

// Takes the same steps as _manual_resync, but asks for the wait of the funds refresh and has no
// hard option.
Json Operations::_manual_refresh_funds(const Json& env, const std::optional<std::string>& ref,
                                   const std::string& client) {
  if (!order_sync_) return Json{{"result", "refused"}, {"reason", "not_running"}};
  const std::vector<std::string> refs = order_sync_->resync_scope(ref);
  if (Json no = job_refusal(ref, refs, [&] { return order_sync_->funds_refresh_wait(ref); }); !no.is_null())
    return no;
  const std::string id = envelope::alert_id(env);
  order_sync_->start_funds_refresh(refs, id, job_who(client), ref);
  return Json{{"result", "started"}, {"refresh_id", id}, {"accounts", refs}};
}

}  // namespace executor
