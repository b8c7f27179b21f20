#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/login.h"
#include "executor/accounts/profiles.h"
#include "executor/api/inbound.h"

#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/gateway.h"
#include "executor/brokers/base.h"
#include "executor/api/routes.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/sources/signal_source.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/callbacks.h"
#include "executor/sync/sync.h"

namespace executor {

using brokers::BrokerDriver;
using brokers::DRIVERS;
using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;
using reader::Present;

namespace {

// A payload field as text, "" when absent or not counting (null, 0, false,
// empty), as the brokers' loosely typed bodies need.
std::string field(const Json& payload, std::string_view key) {
  return reader::text_of(payload, {key}, Present::counting);
}

// The order status word a postback carries, for journals and the order sync.
std::string status_text(const Json& payload) {
  return reader::text_of(payload, {"status", "display_status"}, Present::counting);
}

std::string broker_of(const AccountRow& row) { return row.broker; }

// The body's size: as its head declares it, so that a request answered
// before its body is read is sized too; a chunked one's as received.
std::size_t body_size(const HttpRequest& req) { return req.declared_length.value_or(req.body.size()); }

// Why a postback is a miss whatever its body says.
std::string broker_address_miss(const BrokerDriver& bd) {
  return "the address's secret part doesn't match this executor's " + bd.label +
         " postback address (an old or mistyped one)";
}
constexpr const char* NO_POSTBACK_ACCOUNT = "no account with postbacks has this address";

// A path under /postback that is no postback address: the part it names
// first, and why it is a miss.
std::pair<std::string, std::string> partial_address(const HttpRequest& req) {
  std::vector<std::string> parts;
  const std::string tail = req.param("rest");
  std::string_view rest = tail;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    if (std::string_view part = rest.substr(0, slash); !part.empty()) parts.emplace_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::string n = std::to_string(parts.size());
  return {parts.empty() ? "" : parts[0], "not a full postback address (" + req.method + " with " + n + " part" +
                                             (parts.size() == 1 ? "" : "s") + " after /postback)"};
}

// One inbound broker row: channel "broker", direction "in", the client's
// address and the body's size.
void broker_row(Store& S, const HttpRequest& req, const std::string& kind, const std::string& platform,
                const std::string& source, const std::string& status, Json detail) {
  S.traffic("broker", "in", platform,
            {.source = source,
             .kind = kind,
             .status = status,
             .detail = std::move(detail),
             .ip = req.client,
             .size = static_cast<std::int64_t>(body_size(req))});
}

// A capture of the postback while the recorder's window is open.
void record_postback(Core& core, const std::string& ref, const Json& payload, const std::string& status) {
  CallRecorder* rec = core.gateway().recorder();
  if (rec && rec->on()) rec->postback(ref, payload, status);
}

// The alert's journey after the answer: the signal source hands it to the
// engine and journals it. The route has answered already, so a failure
// is only logged.
net::awaitable<void> deliver_alert(SignalSource& signal, Json payload, std::string ip) {
  try {
    auto handing = signal.webhook(std::move(payload), std::move(ip));
    co_await std::move(handing);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    LOG_WARN(log::get("executor.app"), "webhook alert: {}", e.what());
  }
}

}  // namespace

Json _postback_payload(std::string_view raw) {
  Json v = raw.empty() ? Json::object() : loads_or_discarded(raw);
  if (v.is_discarded()) {
    std::string text(raw);
    replace_invalid_utf8(text);
    v = Json::object();
    for (auto& [key, value] : net::form_pairs(text)) {
      if (value.empty()) continue;
      replace_invalid_utf8(key);
      replace_invalid_utf8(value);
      if (!v.contains(key)) v[key] = value;
    }
  }
  return reader::first_object(v);
}

bool PostbackMissLog::count() {
  const double now = now_();
  if (now - window > POSTBACK_MISS_WINDOW_S) {
    window = now;
    n = 0;
  }
  ++n;
  return n <= POSTBACK_MISS_MAX;
}

bool PostbackMissLog::full() const { return now_() - window <= POSTBACK_MISS_WINDOW_S && n >= POSTBACK_MISS_MAX; }

// ---- signal-service webhook

Inbound::Route Inbound::hook_signal(HttpRequest& req) {
  const Json sources = core_.settings().section("sources");  // held: `src` points into it
  const Json& src = reader::object_at(sources, "zentrovia");
  if (!reader::counts(reader::member(src, "enabled")) ||
      reader::text_or_empty(reader::member(src, "delivery")) != "webhook")
    throw HttpError(404, "not enabled");
  if (req.over_limit) throw HttpError(413, "too large");
  Json payload = body_object(req, false);
  if (payload.contains("challenge")) co_return HttpResponse::json(Json{{"challenge", payload["challenge"]}});
  core_.route_tasks().spawn(deliver_alert(core_.signal(), std::move(payload), req.client));
  co_return HttpResponse::json(Json{{"received", true}});
}

// ---- broker postbacks

net::awaitable<void> Inbound::_postback_miss(HttpRequest& req, std::string ref, std::string reason,
                                             const AccountRow* row, const BrokerDriver* d) {
  _journal_miss(req, ref, reason, row, d);
  co_return;
}

void Inbound::_journal_miss(const HttpRequest& req, const std::string& ref, const std::string& reason,
                            const AccountRow* row, const BrokerDriver* d) {
  // Counted before any wait, so concurrent misses never interleave.
  if (!misses.count()) throw HttpError(404, "not found");
  Json detail{{"error", reason}, {"method", req.method}, {"size", body_size(req)}};
  if (row && d && req.body.size() <= POSTBACK_PARSE_MAX) {
    const Json payload = _postback_payload(req.body);
    detail["status"] = cut_utf8(status_text(payload), 20);
    try {
      if (!field(payload, "checksum").empty() &&
          d->postback_check(core_.driver_accounts().account(ref), payload).empty())
        detail["error"] = reason +
                          ". It is from the broker (checksum right): paste the current address from the account card "
                          "into the broker app";
    } catch (const std::exception&) {
      // Only a remark on the row: a lookup or check that fails leaves it out.
    }
  }
  const std::string platform = row && d ? broker_of(*row) : "";
  broker_row(core_.store(), req, "postback", platform, cut_utf8(ref, 40), "unknown_address", std::move(detail));
  throw HttpError(404, "not found");
}

std::vector<std::string> Inbound::_postback_accounts(const std::string& broker, const Json& payload) {
  const BrokerDriver* d = DRIVERS.find(broker);
  const bool signed_ = !field(payload, "checksum").empty();
  // An unsigned postback never matches a Zerodha account.
  if (!d || (broker == "zerodha" && !signed_)) return {};
  const std::string user = to_upper(trim(field(payload, "user_id")));
  std::vector<std::string> refs;
  for (const AccountRow& row : core_.account_rows().rows({.broker = broker, .order = AccountFilter::Order::created})) {
    const std::string& ref = row.account_ref;
    const std::string code = to_upper(trim(row.client_code));
    if (!user.empty() && !code.empty() && user != code) continue;
    if (signed_) {
      try {
        if (!d->postback_check(core_.driver_accounts().account(ref), payload).empty()) continue;
      } catch (const std::exception&) {
        continue;  // a check that fails loses only this account
      }
    }
    refs.push_back(ref);
  }
  return refs;
}

Json Inbound::_postback_take(const HttpRequest& req, const std::vector<std::string>& refs, const Json& payload,
                             bool old) {
  const std::string status = status_text(payload);
  for (const std::string& r : refs) {
    record_postback(core_, r, payload, "ok");
    const auto row = core_.account_rows().get(r);
    Json detail{{"status", cut_utf8(status, 20)}};
    if (old) detail["note"] = "sent to an earlier address";
    broker_row(core_.store(), req, "postback", row ? broker_of(*row) : "", r, "ok", std::move(detail));
    if (old)
      PostbackMarks(core_.store()).set_old(r, iso());
    else
      PostbackMarks(core_.store()).clear_old(r);
    core_.sync().pushed(r, status);
  }
  return Json{{"ok", true}};
}

std::optional<HttpResponse> Inbound::_miss_unread() {
  misses.count();
  return HttpResponse::error(HttpError(404, "not found"));
}

Inbound::PostbackAddress Inbound::_postback_address(const HttpRequest& req) {
  const std::string ref = req.param("ref"), secret = req.param("secret");
  Store& S = core_.store();
  PostbackAddress a;
  // The broker address: one per broker, the only form handed out.
  if (const BrokerDriver* bd = DRIVERS.find(ref); bd && bd->postback) {
    a.broker = bd;
    a.matches = CallbackSecrets(S).broker_matches(Callback::postback, ref, secret);
    return a;
  }
  // An account address: the earlier form, served while its secret is stored.
  a.row = core_.account_rows().get(ref);
  const BrokerDriver* d = a.row ? DRIVERS.find(broker_of(*a.row)) : nullptr;
  if (d && d->postback) {
    a.d = d;
    a.matches = CallbackSecrets(S).account_matches(Callback::postback, ref, secret);
  }
  return a;
}

std::optional<HttpResponse> Inbound::postback_head(HttpRequest& req) {
  const PostbackAddress a = _postback_address(req);
  if (a.matches) return std::nullopt;
  if (!misses.full()) {
    // A miss whatever its body says is journaled from its head, sized as
    // declared, and counted there: a stranger's slow bodies then fill the
    // cap like any others. A body that may prove an account, or that adds
    // the broker's word to the row, is read first; one that never comes
    // writes no row and so needs no counting.
    const bool sure = a.broker || (!a.d && !core_.account_rows().any({.broker = "zerodha"}));
    if (!sure || !req.declared_length) return std::nullopt;
    _journal_miss(req, req.param("ref"), a.broker ? broker_address_miss(*a.broker) : NO_POSTBACK_ACCOUNT);
  }
  // A signed postback at a Zerodha account's own address may still prove
  // that account by its checksum, so its body is read, though within a few
  // seconds: the broker sends it with its head. At any other address it is
  // answered from its head: parsing every stranger's body past the cap
  // would cost the loop, and a body that never comes would hold the
  // connection.
  if (a.row && a.row->broker == "zerodha") {
    req.body_within_s = POSTBACK_BODY_PAST_CAP_S;
    return std::nullopt;
  }
  return _miss_unread();
}

std::optional<HttpResponse> Inbound::postback_other_head(HttpRequest& req) {
  if (!misses.full() && req.declared_length) {
    const auto [ref, reason] = partial_address(req);
    _journal_miss(req, ref, reason);
  }
  if (!misses.full()) return std::nullopt;
  return _miss_unread();
}

Inbound::Route Inbound::postback(HttpRequest& req) {
  const std::string ref = req.param("ref");
  Store& S = core_.store();
  const PostbackAddress a = _postback_address(req);
  if (const BrokerDriver* bd = a.broker) {
    if (!a.matches) {
      // Built apart from the co_await: GCC 12 destroys temporaries of a
      // co_await expression twice.
      auto miss = _postback_miss(req, ref, broker_address_miss(*bd));
      co_await std::move(miss);
    }
    if (req.body.size() > POSTBACK_PARSE_MAX) throw HttpError(413, "too large");
    const Json payload = _postback_payload(req.body);
    const auto refs = _postback_accounts(ref, payload);
    if (refs.empty()) {
      const std::string user = field(payload, "user_id");
      const std::string why = "no " + bd->label + " account here matches it (checksum / client " +
                              (user.empty() ? "?" : user) +
                              ": is the API secret saved on the account the one of this app?)";
      if (JournalCap::Gate(&core_.journal_cap(), POSTBACK_ROUTE, req.client)()) {
        record_postback(core_, "", payload, "refused");
        broker_row(S, req, "postback", ref, ref, "refused",
                   Json{{"status", cut_utf8(field(payload, "status"), 20)}, {"error", why}});
      }
      throw HttpError(403, why);
    }
    co_return HttpResponse::json(_postback_take(req, refs, payload, false));
  }
  const auto& row = a.row;
  const BrokerDriver* d = a.d;
  if (!a.matches) {
    // A signed postback proves its accounts wherever it was sent, so its body
    // is read, but only while there is a Zerodha account it could prove.
    const bool provable = req.body.size() <= POSTBACK_PARSE_MAX && core_.account_rows().any({.broker = "zerodha"});
    const Json payload = provable ? _postback_payload(req.body) : Json::object();
    if (!field(payload, "checksum").empty() && !field(payload, "order_id").empty()) {
      const auto refs = _postback_accounts("zerodha", payload);
      if (!refs.empty()) co_return HttpResponse::json(_postback_take(req, refs, payload, true));
    }
    auto miss = d ? _postback_miss(req, ref,
                                   "the address's secret part doesn't match this account's current address "
                                   "(an old address, or a mistyped one)",
                                   &*row, d)
                  : _postback_miss(req, ref, NO_POSTBACK_ACCOUNT);
    co_await std::move(miss);
  }
  if (req.body.size() > POSTBACK_PARSE_MAX) throw HttpError(413, "too large");
  const Json payload = _postback_payload(req.body);
  const std::string why = d->postback_check(core_.driver_accounts().account(ref), payload);
  const std::string status = status_text(payload);
  if (!why.empty()) {
    if (JournalCap::Gate(&core_.journal_cap(), POSTBACK_ROUTE, req.client)()) {
      record_postback(core_, ref, payload, "refused");
      broker_row(S, req, "postback", broker_of(*row), ref, "refused",
                 Json{{"status", cut_utf8(status, 20)}, {"error", why}});
    }
    throw HttpError(403, why);
  }
  record_postback(core_, ref, payload, "ok");
  broker_row(S, req, "postback", broker_of(*row), ref, "ok",
             Json{{"status", cut_utf8(status, 20)}, {"note", "sent to an earlier address"}});
  PostbackMarks(S).set_old(ref, iso());
  core_.sync().pushed(ref, status);
  co_return HttpResponse::json(Json{{"ok", true}});
}

Inbound::Route Inbound::postback_other(HttpRequest& req) {
  auto [ref, reason] = partial_address(req);
  auto miss = _postback_miss(req, std::move(ref), std::move(reason));
  co_await std::move(miss);
  throw std::logic_error("a miss always ends the request");
}

Inbound::Route Inbound::postback_address(HttpRequest& req) {
  const auto row = core_.account_rows().get(req.param("ref"));
  const BrokerDriver* d = row ? DRIVERS.find(broker_of(*row)) : nullptr;
  if (!d || !d->postback) throw HttpError(404, "No postback for this account");
  const std::string path = core_.sync().postback_path(broker_of(*row));
  co_return HttpResponse::json(Json{{"path", path}, {"url", request_base(req) + path}, {"where", d->postback_where}});
}

Inbound::Route Inbound::postback_new(HttpRequest& req) {
  const std::string ref = req.param("ref");
  const auto row = core_.account_rows().get(ref);
  if (!row) throw HttpError(404, "No such account");
  const std::string broker = broker_of(*row);
  Store& S = core_.store();
  S.transaction(
      [&] { CallbackSecrets(S).forget(Callback::postback, broker, core_.account_rows().refs({.broker = broker})); });
  {
    auto as = acting_user(req);
    S.audit("ui", "postback_address_changed", Json{{"account_ref", ref}, {"broker", broker}});
  }
  co_return HttpResponse::json(Json{{"path", core_.sync().postback_path(broker)}});
}

// ---- login notifier

std::optional<std::string> Inbound::_notifier_account(const std::string& broker, const Json& payload) {
  const std::string cid = trim(field(payload, "client_id"));
  const std::string uid = to_upper(trim(field(payload, "user_id")));
  if (cid.empty()) return std::nullopt;
  const double now = system_seconds();
  // (waiting since, finished over draft, created_at): the greatest wins, the
  // earlier row on a tie.
  using Rank = std::tuple<double, int, std::string>;
  std::optional<std::pair<Rank, std::string>> kept;
  for (const AccountRow& row : core_.account_rows().rows({.broker = broker, .with_roles = false})) {
    if (trim(field(core_.driver_accounts().creds_of(row), "api_key")) != cid) continue;
    const std::string code = to_upper(trim(row.client_code));
    if (!uid.empty() && !code.empty() && uid != code) continue;
    const std::string& ref = row.account_ref;
    const double asked = core_.login().awaiting_notify(ref).value_or(0);
    Rank rank{now - asked < NOTIFY_WAIT_S ? asked : 0, row.draft ? 0 : 1, row.created_at};
    if (!kept || rank > kept->first) kept.emplace(std::move(rank), ref);
  }
  if (!kept) return std::nullopt;
  return kept->second;
}

Inbound::Route Inbound::notifier(HttpRequest& req) {
  const std::string first = req.param("ref"), secret = req.param("secret");
  std::string ref = first;
  Store& S = core_.store();
  JournalCap::Gate journal(&core_.journal_cap(), NOTIFIER_ROUTE, req.client);
  std::optional<AccountRow> row;
  bool matches = false;
  std::string miss_platform;
  const BrokerDriver* bd = DRIVERS.find(first);
  if (bd) {
    miss_platform = first;
    matches = bd->notifier && CallbackSecrets(S).broker_matches(Callback::notifier, first, secret);
  } else if ((row = core_.account_rows().get(ref))) {
    miss_platform = broker_of(*row);
    const BrokerDriver* d = DRIVERS.find(miss_platform);
    matches = d && d->notifier && CallbackSecrets(S).account_matches(Callback::notifier, ref, secret);
  }
  // The body is read only at an address whose secret part is this
  // executor's: anyone may send to any other.
  const Json payload =
      matches && req.body.size() <= POSTBACK_PARSE_MAX ? _postback_payload(req.body) : Json::object();
  if (bd) {
    if (matches) {
      const auto a = _notifier_account(first, payload);
      if (!a) {
        const std::string user = field(payload, "user_id");
        if (journal())
          broker_row(S, req, "notifier", first, first, "refused",
                     Json{{"error", "no account here with this app's API key" +
                                        (user.empty() ? std::string() : " and client " + user)}});
        throw HttpError(403, "no account here for this app");
      }
      ref = *a;
      row = core_.account_rows().get(ref);
    }
  }
  const BrokerDriver* d = row ? DRIVERS.find(broker_of(*row)) : nullptr;
  if (!matches || !d || req.body.size() > POSTBACK_PARSE_MAX) {
    if (journal())
      broker_row(S, req, "notifier", miss_platform, cut_utf8(first, 40), "unknown_address",
                 Json{{"error", "not this executor's notifier address for an account (an old or mistyped address)"}});
    throw HttpError(404, "not found");
  }
  Json session;
  try {
    brokers::Account acct = core_.driver_accounts().account(ref);
    acct.creds = d->login_creds(acct.creds);
    // A broker that cannot be reached is said in words: the driver's check
    // of the token never ran, so nothing is saved and the user logs in again.
    brokers::Send send = core_.gateway().logged_send(ref, nullptr);
    // Built apart from the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto checking = d->notified(std::move(acct), payload, std::move(send));
    brokers::TextMap got = co_await std::move(checking);
    session = got.to_json();
  } catch (const BrokerUnreachable& e) {
    // No refusal of the notification: the executor could not ask the
    // broker, so the broker's server is told the gateway failed.
    if (journal()) broker_row(S, req, "notifier", broker_of(*row), ref, "unreachable", Json{{"error", e.what()}});
    throw HttpError(502, e.what());
  } catch (const brokers::BrokerError& e) {
    if (journal()) broker_row(S, req, "notifier", broker_of(*row), ref, "refused", Json{{"error", e.what()}});
    throw HttpError(403, e.what());
  }
  core_.account_sessions().save_session(ref, std::move(session), "broker");
  core_.login().notify_arrived(ref);
  auto profile = core_.profiles().refresh(ref);
  co_await std::move(profile);
  broker_row(S, req, "notifier", broker_of(*row), ref, "ok",
             Json{{"message_type", cut_utf8(field(payload, "message_type"), 20)}});
  co_return HttpResponse::json(Json{{"ok", true}});
}

Inbound::Route Inbound::notifier_address(HttpRequest& req) {
  const auto row = core_.account_rows().get(req.param("ref"));
  const BrokerDriver* d = row ? DRIVERS.find(broker_of(*row)) : nullptr;
  if (!d || !d->notifier) throw HttpError(404, "No notifier for this account");
  const std::string path =
      "/notifier/" + d->name + "/" + CallbackSecrets(core_.store()).of_broker(Callback::notifier, d->name);
  co_return HttpResponse::json(Json{{"path", path}, {"url", request_base(req) + path}, {"where", d->notifier_where}});
}

// ---- routes

void add_inbound_routes(Core& core, net::HttpServer& app) {
  auto in = std::make_shared<Inbound>(core);
  auto bound = [in](Inbound::Route (Inbound::*route)(HttpRequest&)) -> net::Handler {
    return [in, route](HttpRequest& req) { return ((*in).*route)(req); };
  };
  // The webhook answers its own 413 after the switch check. The postback
  // and notifier paths refuse bodies past 1 MiB unread.
  const net::RouteLimits hook{HOOK_MAX_BODY, "too large", true};
  const net::RouteLimits inbound{INBOUND_MAX_BODY, "too large"};
  app.route({"POST"}, "/hook/zentrovia", bound(&Inbound::hook_signal), hook);
  // Past the unknown-address cap a sure miss is answered from the head.
  auto head = [in](std::optional<HttpResponse> (Inbound::*check)(HttpRequest&)) -> net::HeadCheck {
    return [in, check](HttpRequest& req) { return ((*in).*check)(req); };
  };
  app.route({"POST"}, "/postback/{ref}/{secret}", bound(&Inbound::postback), inbound, head(&Inbound::postback_head));
  app.route({"GET", "POST", "PUT"}, "/postback/{rest:path}", bound(&Inbound::postback_other), inbound,
            head(&Inbound::postback_other_head));
  app.route({"GET", "POST", "PUT"}, "/postback", bound(&Inbound::postback_other), inbound,
            head(&Inbound::postback_other_head));
  app.route({"POST"}, "/notifier/{ref}/{secret}", bound(&Inbound::notifier), inbound);
  app.route({"GET"}, "/api/accounts/{ref}/notifier", bound(&Inbound::notifier_address));
  app.route({"GET"}, "/api/accounts/{ref}/postback", bound(&Inbound::postback_address));
  app.route({"POST"}, "/api/accounts/{ref}/postback/new", bound(&Inbound::postback_new));
}

}  // namespace executor
