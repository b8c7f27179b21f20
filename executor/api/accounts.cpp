/*
 * Serves the HTTP side of broker accounts: the broker list, saving and deleting accounts, their
 * keys, switches and funds, and the logins. add_accounts_routes binds plain coroutine functions to
 * paths; each reads the request, calls one of the parts that Core holds, and turns that part's
 * exceptions into status codes or fields of the answer. A login can arrive as JSON parameters, as
 * an address pasted by the user, or as the broker's own callback. All three end in complete_login,
 * but the first two answer JSON through login_answer while the callback answers an HTML page. Both
 * callback forms must first learn from callback_account which account the login was started for.
 */
#include "executor/accounts/account_changes.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/login.h"
#include "executor/accounts/profiles.h"
#include "executor/api/accounts.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/api/routes.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/multiplier.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/engine/engine.h"
#include "executor/autologin/autologin.h"
#include "executor/server/core.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;
using Route = boost::asio::awaitable<HttpResponse>;

namespace {

// A broker's failure among the notices, led by the account it was for: the
// broker's sentence names only the broker.
void broker_notice(Core& core, const std::string& ref, const std::string& text) {
  // The row may be gone or carry an empty label; in both cases the notice is led by the ref, so it
  // still says which account is meant.
  std::string label;
  if (auto row = core.account_rows().get(ref)) label = row->label;
  core.engine().notices().notify("warn", (label.empty() ? ref : label) + ": " + text, nullptr, std::nullopt, "", ref);
}

const char* const NO_ACCOUNT = "No such account";
constexpr size_t ERROR_CHARS = 300;

// Returns a copy of the row. Several routes call it just for its 404 and drop the result, so that
// an unknown ref is refused before any work starts.
AccountRow account_row(Core& core, const std::string& ref) {
  auto row = core.account_rows().get(ref);
  if (!row) throw HttpError(404, NO_ACCOUNT);
  return *row;
}

using reader::text_at;

// The signed-in user, as the audit actor "ui:" + name spells it.
std::string ui_actor(const HttpRequest& req) {
  // The guard has to live until CURRENT_USER has been read on the next line; as an unnamed
  // temporary it would be gone by then.
  auto as = acting_user(req);
  return "ui:" + CURRENT_USER.get();
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string literal that no text can use to close the script element.
std::string script_string(const std::string& text) {
  std::string literal = dumps(Json(cut_utf8(text, ERROR_CHARS)));
  std::string out;
  for (char c : literal) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Builds an object whose values are all text. With keep_empty false an empty value is skipped
// before it can overwrite: the pairs (a, 1), (a, "") give {"a": "1"}, while with keep_empty true
// they give {"a": ""}.
Json params_of(const std::vector<std::pair<std::string, std::string>>& pairs, bool keep_empty) {
  Json out = Json::object();
  for (const auto& [k, v] : pairs)
    if (keep_empty || !v.empty()) out[k] = v;  // the last of a repeated name wins, in the first one's place
  return out;
}

// ---- login outcomes

HttpResponse need_answer(const brokers::NeedInput& e) {
  // Two different answers share status 409. A state with a "url" means the user has to go on at
  // another page, and just that address and the message are sent; without one the caller gets the
  // fields to ask for, together with the state of the login.
  const std::string url = e.state.get("url");
  if (!url.empty()) return HttpResponse::json(Json{{"redirect", url}, {"message", e.what()}}, 409);
  Json fields = Json::array();
  for (const auto& f : e.fields) fields.push_back(f.to_json());
  return HttpResponse::json(Json{{"need", fields}, {"state", e.state.to_json()}, {"message", e.what()}}, 409);
}

// One login attempt as the JSON routes answer it. A login that waits for
// approval answers 202, unless `pending_fails` (the paste route). `who` is
// the journal's actor: the session row is written after the broker's answer.
Route login_answer(Core& core, std::string ref, Json params, bool pending_fails, std::string who) {
  // Handlers are tried in the order written, so a type that derives from BrokerError has to stay
  // above the last one, or its own answer would be lost. Only the unreachable case also leaves a
  // notice; a plain refusal goes to the caller alone. `ref` is copied into complete_login, not
  // moved, because that notice still needs it.
  try {
    auto login = core.login().complete_login(ref, std::move(params), std::move(who));
    Json profile = co_await std::move(login);
    co_return HttpResponse::json(Json{{"ok", true}, {"profile", profile}});
  } catch (const brokers::Pending& e) {
    if (!pending_fails) co_return HttpResponse::json(Json{{"pending", true}, {"message", e.what()}}, 202);
    throw HttpError(400, e.what());
  } catch (const brokers::NeedInput& e) {
    co_return need_answer(e);
  } catch (const BrokerUnreachable& e) {
    broker_notice(core, ref, e.what());
    throw HttpError(400, e.what());
  } catch (const BrokerError& e) {
    throw HttpError(400, e.what());
  }
}

// ---- the pasted callback address

struct Address {
  std::string path, query, fragment;
};

// Reads what users copy from the address bar: a whole address, one without
// its scheme, one starting at "/callback/", or only the query.
Address split_address(std::string text) {
  const bool has_scheme = text.find("://") != std::string::npos;
  if (!has_scheme && text.find('=') != std::string::npos &&
      text.substr(0, text.find('?')).find('/') == std::string::npos) {
    text = "?" + text.substr(text.find_first_not_of('?') == std::string::npos ? text.size()
                                                                             : text.find_first_not_of('?'));
  } else if (!has_scheme) {
    const size_t start = text.find_first_not_of('/');
    text = "/" + (start == std::string::npos ? std::string() : text.substr(start));
  } else {
    const size_t host = text.find("://") + 3;
    // The host may be followed directly by "?" or "#", so all three marks end it. An address that
    // stops at the host leaves empty text, and thus three empty parts.
    const size_t end = text.find_first_of("/?#", host);
    text = end == std::string::npos ? std::string() : text.substr(end);
  }
  Address a;
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "/cb#a=1?b=2" has the fragment "a=1?b=2" and no query.
  const size_t hash = text.find('#');
  if (hash != std::string::npos) {
    a.fragment = text.substr(hash + 1);
    text.resize(hash);
  }
  const size_t q = text.find('?');
  if (q != std::string::npos) {
    a.query = text.substr(q + 1);
    text.resize(q);
  }
  a.path = text;
  return a;
}

Json pasted_params(const Address& a) {
  Json params = params_of(net::form_pairs(a.query), false);
  // Some logins return their values behind the "#". A fragment without "=" is a plain page anchor
  // and is ignored; otherwise its values replace query values of the same name. Empty values are
  // dropped from both, so an address with nothing but empty ones yields an empty object, which the
  // paste route refuses.
  if (a.fragment.find('=') == std::string::npos) return params;
  const Json fragment = params_of(net::form_pairs(a.fragment), false);
  for (const auto& [k, v] : fragment.items()) params[k] = v;
  return params;
}

// ---- the broker's callback

// Query values (empty ones kept), then for a POST the body's first bytes: a
// JSON object's members as text, or else form pairs without empty values.
Json callback_params(const HttpRequest& req) {
  Json params = params_of(req.query_params(), true);
  if (req.method != "POST") return params;
  // The cut counts bytes. A JSON object whose closing brace lies past it no longer parses and is
  // then read as form text like any other body that is not JSON.
  std::string kept = req.body.substr(0, CALLBACK_KEEP);
  Json body;
  try {
    // A parse failure is expected here and leaves `body` null, which leads to the form branch.
    // Valid JSON that is not an object, such as a list or a number, goes the same way.
    body = loads(kept);
  } catch (const JsonError&) {
  }
  if (body.is_object()) {
    // Body members replace query values of the same name. Unlike form values, empty ones are kept
    // here.
    for (const auto& [k, v] : body.items()) params[k] = reader::text(v);
    return params;
  }
  // The byte cut can fall inside a multi-byte character, so broken sequences are replaced before
  // the text is split into pairs that end up in JSON.
  replace_invalid_utf8(kept);
  const Json form = params_of(net::form_pairs(kept), false);
  for (const auto& [k, v] : form.items()) params[k] = v;
  return params;
}

// "Asha" with code "AB12" gives "Asha (AB12)", a code alone gives "(AB12)", and neither gives
// empty text, on which the success page leaves out its " as ..." part.
std::string holder_of(const Json& profile) {
  std::string name = text_at(profile, "name");
  const std::string code = text_at(profile, "client_code");
  if (!code.empty()) name += (name.empty() ? "(" : " (") + code + ")";
  return name;
}

// Where the rows of failed callbacks are capped and summed up: anyone can
// call the callback address with made-up values.
const JournalCap::Route CALLBACK_ROUTE{"/callback", "broker", ""};

HttpResponse failed_page(Core& core, const HttpRequest& req, const std::string& broker, const std::string& error) {
  // The gate decides only whether this failure gets its own audit row and log line. The page below
  // is returned either way, so a capped caller still sees the error.
  if (JournalCap::Gate(&core.journal_cap(), CALLBACK_ROUTE, req.client)()) {
    const std::string cut = cut_utf8(error, ERROR_CHARS);
    {
      auto as = acting_user(req);
      core.store().audit("ui", "broker_login_failed", Json{{"broker", broker}, {"error", cut}});
    }
    LOG_WARN(log::get("executor.app"), "broker login failed ({}): {}", broker, cut);
  }
  // The error goes in twice on purpose: escaped for the visible paragraph, and raw for the script
  // message, where script_string does its own quoting. Escaping the second one as well would show
  // "&amp;" to the opener.
  return _callback_page(false, "Login didn't work", html_escape(error), error);
}

// ---- routes: broker list and account records

// Whether the broker's set-up steps tell the user to enter the callback
// address at the broker (a login page some methods open), so the screen
// must show it.
bool steps_name_callback(const brokers::BrokerDriver& d) {
  // This matches the wording of the drivers' steps, case included. Rewording a step so that
  // neither phrase remains hides the callback address from the screen, unless the driver's login
  // kind or redirect_login asks for it.
  return std::any_of(d.setup_steps.begin(), d.setup_steps.end(), [](const std::string& step) {
    return step.find("callback address") != std::string::npos || step.find("redirect address") != std::string::npos;
  });
}

Json broker_entry(Core& core, const HttpRequest& req, const brokers::BrokerDriver& d) {
  const bool redirect = d.login_kind == "redirect" || d.redirect_login || steps_name_callback(d);
  const Json cb_section = core.settings().section("callback");
  std::string cb_default = text_at(cb_section, "default");
  Json fields = Json::array(), inputs = Json::array(), methods = Json::array();
  for (const auto& f : d.cred_fields) fields.push_back(f.to_json());
  for (const auto& f : d.login_inputs) inputs.push_back(f.to_json());
  for (const auto& m : d.login_methods) {
    Json j = m.to_json();
    // Whether a method is required is answered by the driver, not by the method itself, so it is
    // added to the method's JSON here.
    j["required"] = d.method_required(m);
    methods.push_back(std::move(j));
  }
  // One address serves two fields with separate conditions. A driver with app_redirect but no
  // redirect login gets "app_redirect_url" filled, while "callback_url" and "callback_local" stay
  // null.
  const Json local = redirect || d.app_redirect ? Json(_local_callback(core, d.name)) : Json();
  return Json{{"name", d.name},
              {"label", d.label},
              {"login_kind", d.login_kind},
              {"cred_fields", fields},
              {"login_inputs", inputs},
              {"login_methods", methods},
              {"setup_steps", d.setup_steps},
              {"orders_supported", d.orders_supported},
              {"callback_url", redirect ? Json(_callback_url(core, req, d.name)) : Json()},
              {"callback_local", redirect && d.local_callback ? local : Json()},
              {"callback_default", cb_default.empty() ? "local" : cb_default},
              {"app_redirect_url", d.app_redirect ? local : Json()},
              {"postback", d.postback},
              {"notifier", d.notifier},
              {"notifier_where", d.notifier_where},
              {"postback_where", d.postback_where},
              {"postback_note", d.postback_note},
              {"static_ip_note", d.rules.static_ip_note}};
}

// The broker list as last written: it changes only with the settings (kept
// in the key-value rows, whose version moves with every write of them), the
// port this run listens on and the address the request came to.
struct BrokerListCache {
  std::uint64_t version = 0;
  std::int64_t port = 0;
  std::string base;
  std::optional<std::string> text;
};

Route broker_list(Core& core, BrokerListCache& cache, HttpRequest& req) {
  // The version is read before the list is built. A settings write that lands during the build
  // then leaves an older number in the cache, and the next request builds again instead of keeping
  // a stale list.
  const std::uint64_t version = core.store().version("kv");
  std::string base = std::string(req.secure ? "https://" : "http://") + req.header("Host").value_or("");
  // The scheme and Host are part of the key because each entry's callback_url is made from them.
  // There is one slot, so requests that alternate between two addresses rebuild the list each
  // time. The function does not suspend between this check and its answer.
  if (!cache.text || cache.version != version || cache.port != core.listen_port || cache.base != base) {
    Json out = Json::array();
    for (const auto& [name, d] : brokers::DRIVERS) out.push_back(broker_entry(core, req, *d));
    // By default dump throws on invalid UTF-8. With `replace`, one bad byte in a label or note
    // costs a character and not the whole list.
    cache.text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    cache.version = version;
    cache.port = core.listen_port;
    cache.base = std::move(base);
  }
  co_return HttpResponse::bytes(*cache.text, "application/json");
}

Route account_save(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  auto as = acting_user(req);
  std::string ref;
  try {
    ref = core.account_changes().save(body, is_admin(core, req));
  } catch (const BrokerError& e) {
    throw HttpError(400, e.what());
  } catch (const MultiplierError& e) {
    // A bad multiplier is answered through field_refusal, which names the field at fault. This
    // handler has to come before the general std::invalid_argument one, which would win if the
    // error derives from it.
    throw field_refusal(e.what(), "multiplier");
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  const Json* creds = reader::member(body, "creds");
  if (creds && creds->is_object() && !creds->empty()) core.autologin().reset(ref);
  const Json* draft = reader::member(body, "draft");
  // Draft "0" together with an account_ref in the body marks the closing save of an account that
  // already had a ref. Only then is another account of the same client looked for and merged with
  // this one. The answer then carries the older ref and "merged", and the caller must go on with
  // that ref, not the one it sent.
  if (draft && reader::text(*draft) == "0" && !text_at(body, "account_ref").empty()) {
    if (auto older = core.account_changes().same_client(ref)) {
      core.account_changes().merge_into(ref, *older);
      core.autologin().reset(*older);
      co_return HttpResponse::json(Json{{"account_ref", *older}, {"merged", true}});
    }
  }
  co_return HttpResponse::json(Json{{"account_ref", ref}});
}

Route account_delete(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  // The registry answers with a sentence when something stands in the way and with empty text when
  // nothing does; the sentence itself becomes the 409 message.
  const std::string block = core.engine().registry().account_delete_block(ref);
  if (!block.empty()) throw HttpError(409, block);
  auto as = acting_user(req);
  core.account_changes().remove(ref);
  co_return HttpResponse::json(Json{{"ok", true}});
}

// A read made now for an existing account; a broker failure is a field of
// the answer, never an HTTP error.
using Read = awaitable<Json> (*)(Core&, std::string);
Route read_now(Core& core, HttpRequest& req, Read read) {
  const std::string ref = req.param("ref");
  account_row(core, ref);
  // Each reader takes its own copy of the ref, because `ref` is needed again after the wait for
  // the notice. Read is a plain function pointer, so the lambdas passed in cannot capture
  // anything.
  auto reading = read(core, ref);
  Json out = co_await std::move(reading);
  note_unreachable(core, ref, out);
  co_return HttpResponse::json(out);
}

Route account_profile(Core& core, HttpRequest& req) {
  return read_now(core, req, [](Core& c, std::string ref) { return c.profiles().refresh(std::move(ref)); });
}

Route account_funds(Core& core, HttpRequest& req) {
  return read_now(core, req, [](Core& c, std::string ref) { return c.reads().funds(std::move(ref)); });
}

// ---- routes: keys, switches, logout, read intervals

// The stored credentials to show: the driver's declared fields in its order,
// then any other stored value by name; never the bookkeeping entries.
Json key_entries(Core& core, const AccountRow& row) {
  const Json creds = core.driver_accounts().creds_of(row);
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(row.broker);
  std::vector<std::string> declared;
  Json keys = Json::array();
  if (d)
    for (const auto& f : d->cred_fields) {
      if (f.name == "redirect_uri") continue;
      declared.push_back(f.name);
      const std::string value = text_at(creds, f.name);
      if (!value.empty()) keys.push_back(Json{{"name", f.name}, {"label", f.label}, {"value", value}, {"secret", f.secret}});
    }
  std::vector<std::string> others;
  // When the broker has no driver, `declared` is empty and the stored values all come through
  // here, apart from the bookkeeping names and empty ones. They are sorted so the order on screen
  // does not depend on how they were stored, and marked secret since no field declaration says
  // otherwise.
  for (const auto& [k, v] : creds.items())
    if (std::find(declared.begin(), declared.end(), k) == declared.end() && k != "login_method" && k != "callback" &&
        !k.starts_with('_') && !text_at(creds, k).empty())
      others.push_back(k);
  std::sort(others.begin(), others.end());
  for (const auto& k : others)
    keys.push_back(Json{{"name", k}, {"label", k}, {"value", text_at(creds, k)}, {"secret", true}});
  return keys;
}

// Decrypted credentials are for admins only; an attempt counts against the
// user's limit at the address from before the hash until the password is
// proved right.
Route account_keys(Core& core, Auth& auth, HttpRequest& req) {
  if (!auth.is_admin(req)) throw HttpError(403, "Only an admin can see an account's keys");
  const std::string ref = req.param("ref");
  const AccountRow row = account_row(core, ref);
  const std::string ip = client_address(req);
  const std::string who = ui_actor(req);
  auto attempt = auth.fails.begin(ip, who.substr(3));
  const Json rec = reader::object_at(auth.users(), who.substr(3));
  const std::string pw = text_at(body_object(req, true), "password");
  // A user record is needed in every case: without one `ok` stays false and the answer is the same
  // 401 as for a wrong password. With one, a request that Auth counts as local skips the password
  // check.
  bool ok = !rec.empty() && auth.is_local(req);
  if (!rec.empty() && !ok) {
    auto check = auth.password_matches(rec, pw);
    ok = co_await std::move(check);
  }
  // The acting user is set after the password check has been awaited, so it is not held while this
  // coroutine is suspended and others run.
  auto as = acting_user(req);
  if (!ok) {
    attempt->failed();
    core.store().audit(who, "keys_show_refused", Json{{"account_ref", ref}, {"ip", ip}});
    throw HttpError(401, "Wrong password");
  }
  Json keys = key_entries(core, row);
  // The audit row lists the names of the shown fields and leaves out their values. It is written
  // before the answer, so if the write throws, no keys are sent.
  Json names = Json::array();
  for (const auto& k : keys) names.push_back(k["name"]);
  core.store().audit(who, "keys_shown", Json{{"account_ref", ref}, {"fields", names}, {"ip", ip}});
  co_return HttpResponse::json(Json{{"account_ref", ref}, {"keys", keys}});
}

Route account_auto_login(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  account_row(core, ref);
  const bool on = reader::counts(reader::member(body_object(req, true), "on"));
  Json off = Json::array();
  const Json auto_login = core.settings().section("auto_login");  // the range refers into it
  // The list is rebuilt without this ref, which is then added at most once, so repeating a switch
  // makes no duplicates. With ["a", "b"], switching "a" off gives ["b", "a"] and switching it on
  // gives ["b"].
  for (const Json& r : reader::list_at(auto_login, "off"))
    if (!(r.is_string() && r.get<std::string>() == ref)) off.push_back(r);
  if (!on) off.push_back(ref);
  core.settings().update(Json{{"auto_login", {{"off", off}}}});
  core.autologin().reset(ref);
  auto as = acting_user(req);
  core.store().audit(ui_actor(req), "auto_login_switch", Json{{"account_ref", ref}, {"on", on}});
  co_return HttpResponse::json(Json{{"ok", true}, {"on", on}});
}

Route account_logout(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  const AccountRow row = account_row(core, ref);
  if (row.paper()) throw HttpError(400, "A practice account has no broker login.");
  const std::string block = core.engine().registry().account_logout_block(ref);
  if (!block.empty()) throw HttpError(409, block);
  auto as = acting_user(req);
  core.account_sessions().logout(ref, ui_actor(req));
  co_return HttpResponse::json(Json{{"ok", true}});
}

Json seconds_field(const Json& body, std::string_view key) {
  const Json* v = reader::member(body, key);
  if (!v || v->is_null()) return nullptr;
  // Missing and null both mean "not given" and come back as null. Zero, negative numbers and
  // numeric text such as "5" are refused, while fractions like 2.5 pass unchanged.
  if (!v->is_number() || !(v->get<double>() > 0)) throw HttpError(400, "Enter the number of seconds");
  return *v;
}

Route account_sync(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  const Json body = body_object(req, true);
  // With "reset" both intervals are passed as null and the fields in the body are not even
  // checked. An unknown account shows up as the out_of_range from set_cfg, so this route needs no
  // lookup of its own.
  const bool reset = reader::counts(reader::member(body, "reset"));
  const Json active = reset ? Json() : seconds_field(body, "active_s");
  const Json idle = reset ? Json() : seconds_field(body, "idle_s");
  auto as = acting_user(req);
  try {
    co_return HttpResponse::json(core.sync().set_cfg(ref, active, idle).to_json());
  } catch (const std::out_of_range&) {
    throw HttpError(404, NO_ACCOUNT);
  }
}

// ---- routes: logins

Route account_login_url(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  account_row(core, ref);
  try {
    const brokers::BrokerDriver& d = core.driver_accounts().driver(ref);
    const std::string cb = _callback_url(core, req, d.name, ref);
    const std::optional<std::string> url = core.login().login_url(ref, cb);
    co_return HttpResponse::json(Json{{"url", url ? Json(*url) : Json()},
                                      {"redirect_uri", _callback_url(core, req, d.name, ref)},
                                      {"login_kind", d.login_kind},
                                      {"callback_mode", core.driver_accounts().callback_mode(ref)}});
  } catch (const BrokerError& e) {
    throw HttpError(400, e.what());
  }
}

Route account_login(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  const AccountRow row = account_row(core, ref);
  Json params = body_object(req, true);
  // A redirect address sent by the caller is kept here, unlike in the two callback routes, which
  // overwrite whatever came with the parameters.
  if (!params.contains("redirect_uri")) params["redirect_uri"] = _callback_url(core, req, row.broker, ref);
  auto answer = login_answer(core, ref, std::move(params), false, request_who(req));
  co_return co_await std::move(answer);
}

// The broker name after the first "/callback/" of a path that has one
// (letters, digits and "_"); empty when none.
std::string callback_broker(std::string_view path) {
  constexpr std::string_view SEGMENT = "/callback/";
  // isalnum is undefined for negative values, and a char above 127 can be negative, hence the
  // cast.
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // A "/callback/" with no name after it is passed over and the search goes on:
  // "/callback//callback/zed" yields "zed".
  for (auto at = path.find(SEGMENT); at != std::string_view::npos; at = path.find(SEGMENT, at + 1)) {
    const auto start = at + SEGMENT.size();
    auto end = start;
    while (end < path.size() && word(path[end])) ++end;
    if (end > start) return std::string(path.substr(start, end - start));
  }
  return {};
}

Route account_callback_paste(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  const AccountRow row = account_row(core, ref);
  const std::string broker = row.broker;
  const Json body = body_object(req, false);
  const Json* url = reader::member(body, "url");
  const Address address = split_address(trim(url && !url->is_null() ? reader::text(*url) : ""));
  Json params = pasted_params(address);
  if (params.empty())
    throw HttpError(400,
                    "That address has no login details in it. After logging in, copy the whole address from that "
                    "tab's address bar (it starts with http://127.0.0.1).");
  const std::string named = callback_broker(address.path);
  // A paste that was only a query names no broker and passes here; the account check below still
  // applies to it.
  if (!named.empty() && named != broker)
    throw HttpError(400, "That address is from another broker's login.");
  std::string started_for;
  try {
    started_for = core.login().callback_account(broker, params);
  } catch (const BrokerError& e) {
    throw HttpError(400, e.what());
  }
  if (started_for != ref) throw HttpError(400, "That address is from a login started for another account.");
  // Set after callback_account has seen the parameters as they were pasted, and replacing any
  // redirect_uri among them.
  params["redirect_uri"] = _callback_url(core, req, broker, ref);
  auto answer = login_answer(core, ref, std::move(params), true, request_who(req));
  co_return co_await std::move(answer);
}

Route broker_callback(Core& core, HttpRequest& req) {
  const std::string broker = req.param("broker");
  Json params = callback_params(req);
  std::string ref;
  try {
    // The address names only the broker, so the account has to be found from the parameters. A
    // BrokerError from this lookup ends on the same failure page as one from the login itself.
    ref = core.login().callback_account(broker, params);
    params["redirect_uri"] = _callback_url(core, req, broker, ref);
    auto login = core.login().complete_login(ref, std::move(params), request_who(req));
    const Json profile = co_await std::move(login);
    const std::string holder = holder_of(profile);
    const std::string label = core.driver_accounts().driver(ref).label;
    co_return _callback_page(true, "Logged in",
                             "Logged in to " + html_escape(label) +
                                 (holder.empty() ? "" : " as " + html_escape(holder)) + ". This tab closes by itself.");
  } catch (const brokers::NeedInput& e) {
    // A further question is not a failure: it gets no audit row, although the page is built with
    // ok false and therefore goes out with status 400.
    co_return _callback_page(false, "One more step", html_escape(e.what()) + " Go back to the executor tab to finish.",
                             e.what());
  } catch (const BrokerError& e) {
    co_return failed_page(core, req, broker, e.what());
  }
}

Route login_callback_old(Core& core, HttpRequest& req) {
  auto row = core.account_rows().get(req.param("ref"));
  const std::string broker = row ? row->broker : "unknown";
  // Status 307 makes the browser repeat the request with its method unchanged, and the query is
  // carried over as it came. An unknown ref goes on to "/callback/unknown".
  co_return HttpResponse::redirect("/callback/" + broker + "?" + req.query, 307);
}

}  // namespace

void note_unreachable(Core& core, const std::string& ref, const Json& answer) {
  // Answers without the "unreachable" mark leave no notice, even when they hold an error. The text
  // is the first that is not empty of "error", "orders_error" and "positions_error".
  if (!reader::counts(reader::member(answer, "unreachable"))) return;
  std::string text = text_at(answer, "error");
  for (const char* key : {"orders_error", "positions_error"})
    if (text.empty()) text = text_at(answer, key);
  broker_notice(core, ref, text);
}

std::string _local_callback(Core& core, const std::string& broker) {
  // The port this run listens on: --port and EXECUTOR_PORT override the
  // setting, and a broker sent to the setting's port would reach nothing.
  std::int64_t port = core.listen_port;
  if (!port) port = reader::to_int(reader::member(core.settings().section("ui"), "port"));
  return "http://127.0.0.1:" + std::to_string(port ? port : 8770) + "/callback/" + broker;
}

std::string _callback_url(Core& core, const HttpRequest& req, const std::string& broker, const std::string& ref) {
  // Without a ref, as in the broker list, the address is built from the one this request came to.
  // With a ref, the account's callback mode can choose the local address instead.
  if (!ref.empty() && core.driver_accounts().callback_mode(ref) == "local") return _local_callback(core, broker);
  std::string base = std::string(req.secure ? "https://" : "http://") + req.header("Host").value_or("");
  while (base.ends_with('/')) base.pop_back();
  return base + "/callback/" + broker;
}

HttpResponse _callback_page(bool ok, const std::string& title, const std::string& text, const std::string& error) {
  // `title` and `text` go into the page as HTML, so callers must escape whatever comes from a
  // broker or a request; `error` must be passed raw. The message is posted to this page's own
  // origin, so an opener from elsewhere does not receive it. On success the tab closes after 1.5
  // seconds.
  std::string page =
      "<!doctype html><meta charset='utf-8'><meta name='viewport' content='width=device-width'><title>" + title +
      "</title><body style='font:15px system-ui;max-width:460px;margin:15vh auto;padding:0 16px'><h2 style='color:" +
      (ok ? "#18794e" : "#b42318") + "'>" + title + "</h2><p>" + text +
      "</p><p><a href='/#accounts'>Back to the executor</a></p><script>try{window.opener&&window.opener.postMessage({"
      "t:'broker-login',ok:" +
      (ok ? "true" : "false") + ",error:" + script_string(error) + "},location.origin)}catch(e){}" +
      (ok ? "setTimeout(function(){window.close()},1500)" : "") + "</script>";
  return HttpResponse::html(std::move(page), ok ? 200 : 400);
}

void add_accounts_routes(Core& core, net::HttpServer& app, Auth& auth) {
  auto bind = [&core](Route (*route)(Core&, HttpRequest&)) -> net::Handler {
    // The handler keeps a reference to Core, which must therefore outlive the server's routes.
    return [&core, route](HttpRequest& req) { return route(core, req); };
  };
  const std::string one = "/api/accounts/{ref}";
  // 51-52: the broker list and account save.
  app.route({"GET"}, "/api/brokers", [&core, cache = std::make_shared<BrokerListCache>()](HttpRequest& req) {
    // The cache sits behind a shared_ptr so that copies of this handler use one list, and so that
    // the lambda can change it without being mutable.
    return broker_list(core, *cache, req);
  });
  app.route({"POST"}, "/api/accounts", bind(account_save));
  // 67-68: keys and the automatic-login switch.
  app.route({"POST"}, one + "/keys", [&core, &auth](HttpRequest& req) { return account_keys(core, auth, req); });
  app.route({"POST"}, one + "/auto_login", bind(account_auto_login));
  // 71: logout.
  app.route({"POST"}, one + "/logout", bind(account_logout));
  // 74-79: read intervals, delete, the login routes and the profile.
  app.route({"POST"}, one + "/sync", bind(account_sync));
  app.route({"DELETE"}, one, bind(account_delete));
  app.route({"GET"}, one + "/login", bind(account_login_url));
  app.route({"POST"}, one + "/login", bind(account_login));
  app.route({"POST"}, one + "/callback", bind(account_callback_paste));
  app.route({"GET"}, one + "/profile", bind(account_profile));
  // 80-81: the broker's callback and the older callback address. A body past
  // the limit is refused unread rather than read whole to be cut.
  app.route({"GET", "POST"}, "/callback/{broker}", bind(broker_callback),
            net::RouteLimits{CALLBACK_MAX_BODY, "too large"});
  app.route({"GET"}, "/login/{ref}", bind(login_callback_old));
  // 82: funds.
  app.route({"POST"}, one + "/funds", bind(account_funds));
}

}  // namespace executor
