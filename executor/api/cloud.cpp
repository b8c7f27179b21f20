/*
 * Serves the cloud wizard: each handler runs _cloud_admin first, then works on the Cloud object
 * that core holds, and answers with JSON. CloudError is turned into a 400 on the way out, either
 * by cloud_call around an awaited operation or by a catch around direct calls. Changes are audited
 * only once the call behind them has returned without throwing. Creating and deleting are handed
 * to Cloud::start and answered without waiting for them to end. Pairing is the longest path:
 * cloud_pair checks the preconditions, opens a session to the cloud copy, lets PairRun change both
 * sides in order, and saves the outcome last.
 */
#include "executor/api/cloud.h"

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>

#include "executor/accounts/account_rows.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/api/pair.h"
#include "executor/api/routes.h"
#include "executor/cloud/cloud.h"
#include "executor/cloud/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/engine/engine.h"
#include "executor/ledger/plans.h"
#include "executor/net/loop.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/server/core.h"
#include "executor/setup/setup.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

using cloud::CloudError;
using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// Compared as text with the listed spellings; nothing is resolved, so a name that merely points at
// loopback does not count.
bool on_loopback(const std::string& host) { return std::find(LOOPBACK.begin(), LOOPBACK.end(), host) != LOOPBACK.end(); }

// A body field as text: missing, null, false and "" give "".
std::string field_text(const Json& body, const char* key) {
  const Json* v = reader::member(body, key);
  if (!v || v->is_null() || (v->is_boolean() && !v->get<bool>())) return "";
  // A number, true, a list or an object is not refused here but turned into text, so the caller's
  // own check has to reject it.
  return v->is_string() ? v->get<std::string>() : reader::text(*v);
}

// A refusal in the cloud's own sentence; AWS not reached at all is also a
// notice, as a broker that can't be reached is.
HttpError cloud_err(Core& core, const CloudError& e) {
  // The cast works because callers catch by reference, which keeps the derived type. Building this
  // error also raises the notice, so call it once per failure.
  if (dynamic_cast<const cloud::CloudUnreachable*>(&e)) core.engine().notices().notify("warn", e.what());
  return HttpError(400, e.what());
}

// The operation's result, its CloudError answered as 400. The operation is
// made by the caller, whose arguments outlive this wait.
template <typename T>
net::awaitable<T> cloud_call(Core& core, net::awaitable<T> op) {
  // An awaitable starts running only when awaited, so the co_await must stay inside this try for
  // the operation's CloudError to be caught. Other exceptions pass through unchanged.
  try {
    // A void result cannot be held in a variable, so that case needs a branch of its own.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      T out = co_await std::move(op);
      co_return out;
    }
  } catch (const CloudError& e) {
    throw cloud_err(core, e);
  }
}

void audit(Core& core, const HttpRequest& req, const std::string& what, const Json& detail = Json::object()) {
  // The actor is set and the row written with no suspension between them, so handlers can call
  // this after a co_await and still have the row name the right user.
  auto scope = acting_user(req);
  core.store().audit("ui", what, detail);
}

// A missing member becomes null, so an audit row keeps its key even when the state has no value
// for it.
Json state_field(const Json& state, const char* key) {
  const Json* v = reader::member(state, key);
  return v ? *v : Json(nullptr);
}

HttpResponse answer(const Json& map) { return HttpResponse::json(map); }

Route cloud_get(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  co_return answer(core.cloud().status());
}

Route cloud_keys(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  const Json body = body_object(req, false);
  const std::string key_id = trim(field_text(body, "key_id"));
  const std::string secret = trim(field_text(body, "secret"));
  const std::string sent_region = trim(field_text(body, "region"));
  const std::string region = sent_region.empty() ? cloud::DEFAULT_REGION : sent_region;
  // Checked before any request goes to AWS, so an unlisted region never reaches the factory or the
  // saved keys.
  if (!cloud::is_offered_region(region)) throw HttpError(400, "Pick one of the listed regions");
  cloud::Cloud& c = core.cloud();
  std::string account;
  try {
    // Kept as a local because the whoami call runs across the wait below and may still use this
    // object.
    const cloud::Aws aws = c.aws_factory(key_id, secret, region);
    auto asking = aws.whoami();
    account = co_await std::move(asking);
    // Saved only after AWS has answered whoami with these keys: a pair that fails there throws
    // first and leaves the stored keys as they were.
    c.save_keys(key_id, secret, region);
  } catch (const CloudError& e) {
    throw cloud_err(core, e);
  }
  // Only the last four characters of the key id are recorded, never the secret. A 20-character id
  // is cut from position 16; one of three characters gives min(4, 3) = 3, so the cut starts at 0
  // and substr stays in range.
  audit(core, req, "cloud_keys_saved",
        Json{{"account", account}, {"region", sent_region}, {"key_tail", key_id.substr(key_id.size() - std::min<size_t>(4, key_id.size()))}});
  Json out = c.status();
  out["account"] = account;
  co_return answer(out);
}

Route cloud_forget(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  core.cloud().forget_keys();
  audit(core, req, "cloud_keys_forgotten");
  co_return answer(core.cloud().status());
}

Route cloud_create(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  cloud::Cloud& c = core.cloud();
  try {
    // Called for its refusal alone; the returned value is dropped.
    c.aws();  // keys first, before the body is looked at
    const Json body = body_object(req, true);
    c.choose_size(field_text(body, "size"));
    // The size has to be chosen before this line, since create() takes no arguments. Nothing is
    // awaited here, so the status answered below is that of a creation just begun.
    c.start(c.create());
  } catch (const CloudError& e) {
    throw cloud_err(core, e);
  }
  audit(core, req, "cloud_create", Json{{"region", state_field(c.state(), "region")}});
  co_return answer(c.status());
}

Route cloud_check(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  auto checking = cloud_call(core, core.cloud().check());
  const Json result = co_await std::move(checking);
  // Read after the wait, so that it includes whatever the check changed. Members of the check's
  // result then replace status members of the same name.
  Json out = core.cloud().status();
  for (const auto& [k, v] : result.items()) out[k] = v;
  co_return answer(out);
}

Route cloud_prices(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  const Json body = body_object(req, true);
  const bool force = reader::counts(reader::member(body, "force"));
  auto reading = cloud_call(core, core.cloud().prices(force));
  const Json prices = co_await std::move(reading);
  co_return answer(prices);
}

Route cloud_servers(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  auto listing = cloud_call(core, core.cloud().servers());
  const Json servers = co_await std::move(listing);
  co_return answer(servers);
}

Route cloud_server_action(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  const Json body = body_object(req, false);
  // Both texts are locals of this coroutine, so they stay alive while the action runs and can
  // still be named in the audit row afterwards.
  const std::string id = field_text(body, "id");
  const std::string action = field_text(body, "action");
  auto acting = cloud_call(core, core.cloud().server_action(id, action));
  const Json result = co_await std::move(acting);
  // Reached only when the action succeeded; a refusal leaves through the co_await above and writes
  // no row.
  audit(core, req, "cloud_server_" + action, Json{{"instance", id}});
  co_return answer(result);
}

Route cloud_restart(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  auto restarting = cloud_call(core, core.cloud().restart());
  co_await std::move(restarting);
  audit(core, req, "cloud_restart");
  co_return answer(core.cloud().status());
}

Route cloud_delete(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  const Json body = body_object(req, false);
  const Json* confirm = reader::member(body, "confirm");
  // The match is exact: "delete", "DELETE " with a space, or a value that is not a string is
  // refused.
  if (!confirm || !confirm->is_string() || confirm->get<std::string>() != "DELETE")
    throw HttpError(400, "Type DELETE to delete the cloud server");
  cloud::Cloud& c = core.cloud();
  // Taken before the removal starts, so the audit row can name the instance whatever the removal
  // does to the state.
  const Json before = c.state();
  // Both halves are needed: this executor is paired, and the cloud state records a pairing with
  // the cloud server. A pair made with some other machine leaves paired_with empty and does not
  // block the deletion.
  if (core.pair().paired() && !reader::text_at(before, "paired_with").empty())
    throw HttpError(409, "This executor is paired with the cloud server: set it back to Single first (Use this computer only)");
  try {
    // As in cloud_create, unusable keys are refused here, before the removal is started.
    c.aws();
    c.start(c.remove());
  } catch (const CloudError& e) {
    throw cloud_err(core, e);
  }
  audit(core, req, "cloud_delete", Json{{"instance", state_field(before, "instance_id")}});
  co_return answer(c.status());
}

Route cloud_open(Core& core, HttpRequest& req) {
  _cloud_admin(core, req);
  try {
    co_return answer(Json{{"url", core.cloud().sign_in_url()}});
  } catch (const CloudError& e) {
    throw cloud_err(core, e);
  }
}

}  // namespace

void _cloud_admin(Core& core, const HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, "Only an admin can set up the cloud server");
  // This tests the address the server listens on, not where the request came from.
  if (!on_loopback(core.bind_host))
    throw HttpError(409, "The cloud server is set up from the Zentrovia Executor app on your computer");
}

// ---- pairing ------------------------------------------------------------------

namespace {

// The pairing's steps in order, each told in one sentence once it is done.
class PairRun {
 public:
  // Holds references to core, the hooks and the session, so it must not outlive the cloud_pair
  // call that owns or borrows them. The address and user are its own copies.
  PairRun(Core& core, const CloudPairHooks& hooks, cloud::CloudSession& c, std::string address, std::string user)
      : core_(core), hooks_(hooks), c_(c), address_(std::move(address)), user_(std::move(user)) {}

  // Filled as steps finish and kept when a later one throws: note() adds it to the error text, and
  // cloud_pair returns it as "done" on success.
  std::vector<std::string> done;

  // Every call is named before its co_await: GCC 12 destroys a temporary
  // inside a co_await expression twice.
  net::awaitable<void> undo() {
    // The cloud side goes first: if it cannot be reached or refuses, the exception leaves this
    // computer's pair untouched.
    auto single = remote("POST", "/api/pair/setup", Json{{"role", "single"}});
    co_await std::move(single);
    auto off = remote("POST", "/api/sources/zentrovia", Json{{"enabled", false}});
    co_await std::move(off);
    if (core_.pair().paired()) {
      auto mine = here("single", "");
      co_await std::move(mine);
    }
    done.push_back("Both are Single again; the cloud executor's Zentrovia connection is off");
  }

  net::awaitable<void> pair(std::string primary) {
    auto reading = remote("GET", "/api/settings", std::nullopt);
    const Json theirs = co_await std::move(reading);
    // The setup is copied only when the cloud lacks one of this executor's signal service keys;
    // otherwise the cloud keeps its own setup.
    if (!has_every_key(theirs)) {
      auto copying = copy_setup();
      co_await std::move(copying);
    }
    // Whichever side becomes primary is set up first, because its answer carries the code that the
    // backup must present.
    if (primary == "cloud") {
      auto making = remote("POST", "/api/pair/setup", Json{{"role", "primary"}});
      const Json made = co_await std::move(making);
      auto following = here("backup", reader::text_at(made, "code"));
      co_await std::move(following);
      done.push_back("Paired: cloud is the primary, this computer the backup");
    } else {
      auto making = here("primary", "");
      const Json made = co_await std::move(making);
      auto following = remote("POST", "/api/pair/setup", Json{{"role", "backup"}, {"code", reader::text_at(made, "code")}});
      co_await std::move(following);
      done.push_back("Paired: this computer is the primary, cloud the backup");
    }
    // The cloud is told its own address, and the same address is stored here as the peer's. The
    // kick comes after both, so the peer link syncs with the address in place.
    auto addressing = remote("POST", "/api/pair/settings", Json{{"my_address", address_}});
    co_await std::move(addressing);
    core_.settings().update(Json{{"pair", {{"peer_address", address_}}}});
    if (hooks_.kick) hooks_.kick();
    // Comes last, once both sides hold their roles, so a failure in any earlier step leaves the
    // cloud's connection setting as it was.
    auto on = remote("POST", "/api/sources/zentrovia", Json{{"enabled", true}, {"reconnect", true}});
    co_await std::move(on);
    done.push_back("Switched on the cloud executor's Zentrovia connection");
  }

  // " (done before that: a; b)", or "" before any step.
  std::string note() const {
    if (done.empty()) return "";
    std::string out = " (done before that: ";
    for (size_t i = 0; i < done.size(); ++i) out += (i ? "; " : "") + done[i];
    return out + ")";
  }

 private:
  // The parameters are taken by value on purpose: callers name the awaitable first and await it in
  // the next statement, when temporaries such as the Json body are already gone. References would
  // dangle.
  net::awaitable<Json> remote(std::string method, std::string path, std::optional<Json> body) {
    auto calling = cloud::cloud_api(c_, method, path, body);
    Json out = co_await std::move(calling);
    co_return out;
  }

  // By value for the same reason as remote(). A refusal arrives as HttpError, which cloud_pair
  // words as "This computer".
  net::awaitable<Json> here(std::string role, std::string code) {
    auto setting = hooks_.pair_setup(role, code, user_);
    Json out = co_await std::move(setting);
    co_return out;
  }

  static std::set<std::string> service_keys(const Json& settings) {
    std::set<std::string> out;
    const Json* keys = reader::member(reader::object_at(reader::object_at(settings, "sources"), "zentrovia"), "keys");
    if (keys && keys->is_array())
      for (const Json& k : *keys) out.insert(reader::text_at(k, "key"));
    return out;
  }

  bool has_every_key(const Json& theirs) const {
    const std::set<std::string> have = service_keys(theirs);
    const std::set<std::string> mine = service_keys(core_.settings().all());
    // std::includes needs sorted ranges, which std::set gives. With A and B here, a cloud holding
    // A, B and C passes, while one holding only A fails and gets the copy.
    return std::includes(have.begin(), have.end(), mine.begin(), mine.end());
  }

  net::awaitable<void> copy_setup() {
    // Used for this one copy and kept nowhere.
    const std::string passphrase = b64u(random_bytes(24));
    Store& store = core_.store();
    const Vault& vault = core_.vault();
    AccountRows& rows = core_.account_rows();
    // Runs on the blocking pool while this coroutine waits. The stores are captured by reference
    // and belong to core; the passphrase is copied because it is needed again for the import.
    auto job = [&store, &rows, &vault, passphrase] { return export_setup(store, rows, vault, passphrase, VERSION); };
    auto exporting = net::Blocking::shared().run(std::move(job));
    Json file = co_await std::move(exporting);
    auto importing = remote("POST", "/api/setup_file/import", Json{{"file", std::move(file)}, {"passphrase", passphrase}});
    const Json r = co_await std::move(importing);
    auto count = [&r](const char* key) { return std::to_string(reader::to_int(reader::member(r, key))); };
    done.push_back("Copied this executor's setup to the cloud (" + count("accounts_added") + " accounts added, " +
                   count("accounts_updated") + " updated, " + count("strategies_added") + " strategies)");
  }

  Core& core_;
  const CloudPairHooks& hooks_;
  cloud::CloudSession& c_;
  std::string address_;
  std::string user_;
};

// True while a plan is stored or an account has a working order. The plans are asked first, which
// spares the walk over the accounts.
bool working_here(Core& core) {
  if (Plans(core.store()).any()) return true;
  for (const std::string& ref : core.account_rows().refs())
    if (core.engine().tracking().has_working(ref)) return true;
  return false;
}

// Which failure ended the sequence, as the answer words it.
struct PairFailure {
  int status = 0;
  std::string detail;
};

net::awaitable<HttpResponse> cloud_pair(Core& core, const CloudPairHooks& hooks, HttpRequest& req) {
  _cloud_admin(core, req);
  const Json body = body_object(req, false);
  const Json* given = reader::member(body, "primary");
  // A missing or non-string value becomes "", which the next test refuses along with unknown
  // words.
  const std::string primary = given && given->is_string() ? given->get<std::string>() : "";
  if (primary != "cloud" && primary != "local" && primary != "none")
    throw HttpError(400, "primary is cloud, local or none");
  cloud::Cloud& c = core.cloud();
  const Json state = c.state();
  const std::string ip = reader::text_at(state, "ip");
  if (reader::text_at(state, "status") != "ready" || ip.empty())
    throw HttpError(409, "Set up the cloud server first, and wait until it is ready");
  if (working_here(core)) throw HttpError(409, "Wait until no order is working here, then change the pair");
  // Undoing skips this test, so a pair can still be dissolved after the signal service keys were
  // removed here.
  if (primary != "none") {
    const Json zentrovia = reader::object_at(core.settings().section("sources"), "zentrovia");
    const Json* keys = reader::member(zentrovia, "keys");
    if (!keys || !keys->is_array() || keys->empty())
      throw HttpError(409, "Connect this executor to Zentrovia first (Settings > Signal sources)");
  }
  std::unique_ptr<cloud::CloudSession> session;
  try {
    auto opening = c.session();
    session = co_await std::move(opening);
  } catch (const CloudError& e) {
    throw cloud_err(core, e);
  } catch (const net::TransportError& e) {
    throw HttpError(400, "Cloud executor: " + std::string(e.what()));
  }
  const std::string address = "https://" + ip + ":" + std::to_string(cloud::PORT);
  // Declared after the session it refers to, so it is destroyed before it.
  PairRun run(core, hooks, *session, address, request_user(req));
  // Failures are noted rather than thrown from the handlers, so that the session is closed in one
  // place before the answer is raised.
  std::optional<PairFailure> failed;
  try {
    // Only the chosen coroutine is created, and neither does anything before the co_await.
    auto steps = primary == "none" ? run.undo() : run.pair(primary);
    co_await std::move(steps);
  } catch (const CloudError& e) {
    failed = PairFailure{400, e.what() + run.note()};
  } catch (const HttpError& e) {
    // This computer's refusal keeps its own status, such as 409, while failures of the cloud side
    // become 400.
    failed = PairFailure{e.status(), "This computer: " + std::string(e.what()) + run.note()};
  } catch (const net::TransportError& e) {
    // The copy unreachable or silent: said as plainly as its refusals.
    failed = PairFailure{400, "Cloud executor: " + std::string(e.what()) + run.note()};
  } catch (...) {
    // An exception of another kind still closes the session, then travels on unchanged.
    session->close();
    throw;
  }
  session->close();
  if (failed) throw HttpError(failed->status, failed->detail);
  const bool undone = primary == "none";
  // Saved only after every step succeeded. Undoing stores empty texts, and an empty paired_with is
  // what lets cloud_delete go ahead.
  c._save(Json{{"paired_with", undone ? "" : address}, {"primary", undone ? "" : primary}});
  audit(core, req, "cloud_pair", Json{{"primary", primary}});
  Json out = c.status();
  out["done"] = run.done;
  co_return answer(out);
}

}  // namespace

CloudPairHooks pair_hooks_of(Core& core) {
  CloudPairHooks hooks;
  // This lambda is a coroutine, and its capture lives in the lambda object rather than in the
  // coroutine frame. The hooks must therefore stay alive until the returned awaitable has
  // finished.
  hooks.pair_setup = [&core](std::string role, std::string code, std::string user) -> net::awaitable<Json> {
    co_return co_await _pair_setup(core, role, code, user);
  };
  hooks.kick = [&core] {
    core.peerlink().kick();
  };
  return hooks;
}

void add_cloud_routes(Core& core, net::HttpServer& app, CloudPairHooks hooks) {
  app.route({"GET"}, "/api/cloud", bound(core, cloud_get));
  app.route({"POST"}, "/api/cloud/keys", bound(core, cloud_keys));
  app.route({"POST"}, "/api/cloud/forget", bound(core, cloud_forget));
  app.route({"POST"}, "/api/cloud/create", bound(core, cloud_create));
  app.route({"POST"}, "/api/cloud/check", bound(core, cloud_check));
  app.route({"POST"}, "/api/cloud/prices", bound(core, cloud_prices));
  app.route({"GET"}, "/api/cloud/servers", bound(core, cloud_servers));
  app.route({"POST"}, "/api/cloud/server", bound(core, cloud_server_action));
  app.route({"POST"}, "/api/cloud/restart", bound(core, cloud_restart));
  app.route({"POST"}, "/api/cloud/delete", bound(core, cloud_delete));
  app.route({"POST"}, "/api/cloud/open", bound(core, cloud_open));
  // The route's handler shares ownership, so the hooks live as long as the handler does, and the
  // reference given to cloud_pair stays valid across its waits.
  auto shared = std::make_shared<CloudPairHooks>(std::move(hooks));
  app.route({"POST"}, "/api/cloud/pair",
            [&core, shared](HttpRequest& req) { return cloud_pair(core, *shared, req); });
}

}  // namespace executor
