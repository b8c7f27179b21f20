#include "executor/api/auth.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "executor/api/local.h"
#include "executor/certs/manager.h"
#include "executor/core/json_reader.h"
#include "executor/core/link_token.h"
#include "executor/core/platform.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/version.h"
#include "executor/net/compression.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/server/sessions/sessions.h"
#include "executor/server/sessions/used_links.h"
#include "executor/server/sessions/users.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// Browsers that see it come back over HTTPS only, for a day.
constexpr const char* HSTS_VALUE = "max-age=86400";

constexpr const char* USER_KEY = "user";  // the request's signed-in user in HttpRequest::ctx

const std::vector<std::string> OPEN_PATHS = {"/api/auth", "/api/setup", "/api/login"};

bool in_loopback(std::string_view addr) {
  return std::find(LOOPBACK.begin(), LOOPBACK.end(), addr) != LOOPBACK.end();
}

// The salt bytes of a stored record's hex text; empty when it is not hex.
std::string from_hex(std::string_view hex) {
  if (hex.size() % 2) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A field the routes take as text: missing and null read as empty; any other
// kind is refused rather than guessed at.
std::string text_field(const Json& body, std::string_view key) {
  const Json* v = reader::member(body, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw HttpError(400, "Send the user name and passwords as text");
  return v->get<std::string>();
}

struct Secret {
  std::string salt;  // raw bytes
  std::string hash;  // hex
};

// Plain functions, not coroutines: GCC 12 destroys a lambda made inside a
// co_await expression twice.
net::awaitable<Secret> new_secret(std::string pw) {
  return net::Blocking::shared().run([pw = std::move(pw)] {
    std::string salt = random_bytes(SALT_BYTES);
    return Secret{salt, _pw_hash(pw, salt)};
  });
}

net::awaitable<std::string> hash_with(std::string pw, std::string salt) {
  return net::Blocking::shared().run([pw = std::move(pw), salt = std::move(salt)] { return _pw_hash(pw, salt); });
}

void put_secret(Json& rec, const Secret& s) {
  rec["salt"] = to_hex(s.salt);
  rec["hash"] = s.hash;
}

bool disabled(const Json& rec) { return rec.is_object() && rec.value("disabled", false) == true; }

bool enabled_admin(const Json& rec) {
  return rec.is_object() && reader::text_or_empty(reader::member(rec, "role")) == "admin" && !disabled(rec);
}

// The host part of a Host header, lower-cased: "[::1]:8770" gives "::1",
// "LOCALHOST:8770" gives "localhost".
std::string host_name(std::string_view host) {
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.npos : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != host.npos) {
    host = host.substr(0, colon);
  }
  return to_lower(host);
}

// A browser's own claim that the request comes from another site: a foreign
// Origin, or fetch metadata that says cross-site or same-site (a page on
// another port of this computer is "same-site").
bool cross_site(const HttpRequest& req) {
  if (auto site = req.header("Sec-Fetch-Site"); site && (*site == "cross-site" || *site == "same-site"))
    return true;
  auto origin = req.header("Origin");
  if (!origin) return false;
  const std::string own = std::string(req.secure ? "https://" : "http://") + req.header("Host").value_or("");
  return !iequals(*origin, own);
}

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

HttpResponse login_required() { return HttpResponse::json(Json{{"error", "login required"}}, 401); }

std::string link_key() {
  const char* v = std::getenv("EXECUTOR_LINK_KEY");
  return v ? v : "";
}

}  // namespace

// ---- failure list ---------------------------------------------------------

namespace {

// The key of one user name at one address: an address holds no \x1f, so
// the first one parts the two. A name past any user name's length is cut,
// so that a stranger's long names keep no long keys.
std::string pair_key(const std::string& addr, const std::string& user) { return addr + '\x1f' + user.substr(0, 128); }

}  // namespace

SignInFailures::Attempt::Attempt(SignInFailures& owner, std::string addr, std::string user)
    : owner_(owner), addr_(std::move(addr)), pair_(pair_key(addr_, user)) {
  ++owner_.running_[addr_];
  ++owner_.running_[pair_];
}

SignInFailures::Attempt::~Attempt() {
  for (const std::string* key : {&addr_, &pair_})
    if (--owner_.running_[*key] <= 0) owner_.running_.erase(*key);
}

void SignInFailures::Attempt::failed() {
  for (const std::string* key : {&addr_, &pair_}) {
    owner_.recent(*key);
    owner_.fails_[*key].push_back(owner_.now_());
  }
  if (owner_.fails_.size() >= owner_.sweep_at_) owner_.sweep();
}

void SignInFailures::sweep() {
  const double cut = now_() - FAIL_WINDOW_S;
  std::erase_if(fails_, [cut](const auto& kv) { return kv.second.empty() || kv.second.back() <= cut; });
  sweep_at_ = std::max<size_t>(256, 2 * fails_.size());
}

size_t SignInFailures::recent(const std::string& key) {
  auto it = fails_.find(key);
  if (it == fails_.end()) return 0;
  const double cut = now_() - FAIL_WINDOW_S;
  std::erase_if(it->second, [cut](double t) { return t <= cut; });
  if (it->second.empty()) {
    fails_.erase(it);
    return 0;
  }
  return it->second.size();
}

size_t SignInFailures::used(const std::string& key) {
  auto run = running_.find(key);
  return recent(key) + (run == running_.end() ? 0 : static_cast<size_t>(run->second));
}

std::unique_ptr<SignInFailures::Attempt> SignInFailures::begin(const std::string& addr, const std::string& user) {
  // Each lock names itself: on a loopback install every local program shares
  // one address, so a user held back by the address's limit was not the one
  // who failed.
  if (used(pair_key(addr, user)) >= MAX_FAILS)
    throw HttpError(429, fmt::format("This user is locked for {} minutes after {} failed sign-ins",
                                     static_cast<int>(FAIL_WINDOW_S / 60), MAX_FAILS));
  if (used(addr) >= MAX_ADDRESS_FAILS)
    throw HttpError(429, fmt::format("Too many failed sign-ins from this computer: wait {} minutes",
                                     static_cast<int>(FAIL_WINDOW_S / 60)));
  return std::make_unique<Attempt>(*this, addr, user);
}

std::string client_address(const HttpRequest& req) { return req.client.empty() ? "?" : req.client; }

UserContext::Scope acting_user(const HttpRequest& req) { return CURRENT_USER.set(req.ctx.get(USER_KEY)); }

// ---- rules ----------------------------------------------------------------

std::string fold_name(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.trim();
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string _check_name(const Json* name) {
  static const char* const BAD = "Use 2-32 letters, digits, dot, dash or underscore for the user name";
  if (name && !name->is_null() && !name->is_string()) throw HttpError(400, BAD);
  const std::string text = name && name->is_string() ? name->get<std::string>() : "";
  for (std::string_view s = text; !s.empty();) {
    Utf8Step step = decode_utf8(s);
    if (!step.valid) throw HttpError(400, BAD);
    s.remove_prefix(step.size);
  }
  const std::string out = fold_name(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(out);
  int32_t count = u.countChar32();
  if (count < 2 || count > 32) throw HttpError(400, BAD);
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    int8_t type = u_charType(c);
    bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                  type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
    bool numeral = u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    if (!letter && !numeral && c != '.' && c != '_' && c != '-') throw HttpError(400, BAD);
  }
  return out;
}

void _check_pw(const std::string& pw) {
  if (utf8_length(pw) < 10) throw HttpError(400, "Use at least 10 characters for the password");
}

// ---- helpers --------------------------------------------------------------

Auth::Auth(Core& core) : core_(core), S(core.store()) {}

const Json& Auth::stored_users() {
  const std::uint64_t version = UserRecords(S).version();
  if (users_read_ && version == users_version_) return users_;
  std::optional<std::string> text;
  try {
    text = UserRecords(S).text();
  } catch (const DbError& e) {
    // While the disk fails its reads, the users last read stand: the
    // dashboard that says so stays open.
    if (!users_read_ || !disk_fault(e.code())) throw;
    return users_;
  }
  if (!users_read_ || text != users_text_) {
    Json parsed = text ? loads(*text) : Json();
    users_ = std::move(parsed);
    users_text_ = std::move(text);
  }
  users_version_ = version;
  users_read_ = true;
  return users_;
}

const Json& Auth::users_view() {
  if (stored_users().is_null()) {
    Json old = UserRecords(S).old_password();
    if (reader::counts(old) && old.is_object()) {
      Json rec = old;
      rec["role"] = "admin";
      rec["created"] = iso();
      UserRecords(S).put(Json{{"admin", rec}});
    }
  }
  const Json& map = stored_users();
  return map.is_object() ? map : reader::empty_map();
}

Json Auth::users() { return users_view(); }

std::string Auth::session_user(const HttpRequest& req) {
  std::string name = core_.sessions().user(req.cookie("xs").value_or(""));
  if (name.empty()) return "";
  const Json* rec = reader::member(users_view(), name);
  if (!rec || !rec->is_object() || rec->empty() || disabled(*rec)) return "";
  return name;
}

bool Auth::is_admin(const HttpRequest& req) {
  // The guard has looked the session up already for every request.
  std::string name = req.ctx.has(USER_KEY) ? req.ctx.get(USER_KEY) : session_user(req);
  if (name.empty()) return false;
  return reader::text_or_empty(reader::member(reader::object_at(users_view(), name), "role")) == "admin";
}

net::awaitable<std::string> Auth::window_admin() {
  auto pick = [this]() -> std::optional<std::string> {
    Json all = users();
    for (const auto& [name, rec] : all.items())
      if (enabled_admin(rec)) return name;
    if (!all.empty()) return std::string();
    return std::nullopt;
  };
  if (auto name = pick()) co_return *name;
  // Never shown or kept: "owner" signs in by the window until given one.
  std::string hidden = b64u(random_bytes(24));
  Secret s = co_await new_secret(std::move(hidden));
  // Another request may have made the first user while this one hashed.
  if (auto name = pick()) co_return *name;
  Json rec{{"role", "admin"}, {"created", iso()}, {"window", true}};
  put_secret(rec, s);
  UserRecords(S).put(Json{{"owner", rec}});
  co_return "owner";
}

bool Auth::is_local(const HttpRequest& req) const {
  return in_loopback(core_.bind_host) && in_loopback(req.client);
}

net::awaitable<bool> Auth::password_matches(const Json& rec, std::string pw) {
  std::string salt = from_hex(reader::text_or_empty(reader::member(rec, "salt")));
  const std::string stored = reader::text_or_empty(reader::member(rec, "hash"));
  if (salt.empty() || stored.empty()) co_return false;
  auto hashing = hash_with(std::move(pw), std::move(salt));
  const std::string hash = co_await std::move(hashing);
  co_return equal_ct(hash, stored);
}

void Auth::audit(const HttpRequest& req, const std::string& who, const std::string& what,
                 const std::optional<Json>& detail) {
  auto scope = acting_user(req);
  S.audit(who, what, detail);
}

void Auth::sign_in(HttpRequest& req, HttpResponse& res, const std::string& name, const std::string& event,
                   const Json& detail) {
  req.ctx.set(USER_KEY, name);
  audit(req, "ui", event, detail);
  const char* tls = std::getenv("EXECUTOR_TLS");
  net::Cookie c;
  c.name = "xs";
  c.value = core_.sessions().new_(name);
  c.max_age = COOKIE_S;
  c.http_only = true;
  c.secure = tls && std::string_view(tls) == "1";
  res.set_cookie(c);
}

// ---- guard ----------------------------------------------------------------

std::optional<HttpResponse> Auth::refusal(const HttpRequest& req, std::string& user) {
  // A page of another site that reaches this server through a name it
  // controls (DNS rebinding) sends its own name as Host.
  if (auto host = req.header("Host"); host && in_loopback(core_.bind_host) && !in_loopback(host_name(*host)))
    throw HttpError(403, "This server answers only to its own address");
  const bool api = req.path.starts_with("/api/");
  if (api && changes_state(req.method) && cross_site(req))
    throw HttpError(403, "Requests from other sites are refused");
  user = session_user(req);
  if (api && user.empty() && std::find(OPEN_PATHS.begin(), OPEN_PATHS.end(), req.path) == OPEN_PATHS.end())
    return login_required();
  return std::nullopt;
}

std::optional<HttpResponse> Auth::head_refusal(HttpRequest& req) {
  std::string user;
  auto refused = refusal(req, user);
  if (!refused) req.ctx.set(USER_KEY, user);  // for the route's head check; the guard sets it again
  return refused;
}

net::awaitable<HttpResponse> Auth::guard(HttpRequest& req, net::Next next) {
  std::string user;
  if (auto refused = refusal(req, user)) co_return *refused;
  req.ctx.set(USER_KEY, user);
  auto handling = next(req);
  HttpResponse res = co_await std::move(handling);
  // Browsers reconnect, and meet the new certificate, soon after a switch.
  if (core_.certs().recently_switched()) res.set_header("Connection", "close");
  // Only with a certificate browsers trust: under the built-in one a browser
  // told so would refuse the page with no way past its warning. A day, since
  // the server falls back to the built-in certificate when the obtained one
  // fails to load, and a browser that has seen the header keeps it that long.
  if (req.secure && core_.certs().serving_obtained) res.set_header("Strict-Transport-Security", HSTS_VALUE);
  co_return res;
}

// ---- sign-in routes -------------------------------------------------------

Auth::Route Auth::auth_state(HttpRequest& req) {
  const std::string user = req.ctx.get(USER_KEY);
  co_return HttpResponse::json(Json{{"setup", !users_view().empty()},
                                    {"authed", !user.empty()},
                                    {"user", user},
                                    {"admin", !user.empty() && is_admin(req)},
                                    {"app", APP_NAME},
                                    {"version", VERSION},
                                    {"window", in_loopback(core_.bind_host)}});
}

Auth::Route Auth::setup(HttpRequest& req) {
  if (!users().empty()) throw HttpError(400, "already set up");
  if (!link_key().empty())
    throw HttpError(403,
                    "This executor was set up from the Zentrovia Executor app on your computer: open it from there "
                    "(Open cloud executor)");
  Json body = body_object(req, false);
  const Json* given = reader::member(body, "username");
  const Json admin("admin");
  std::string name = _check_name(reader::blank(given) ? &admin : given);
  std::string pw = text_field(body, "password");
  _check_pw(pw);
  Secret s = co_await new_secret(pw);
  // Of simultaneous set-ups only the first to finish hashing makes the user.
  if (!users().empty()) throw HttpError(400, "already set up");
  Json rec{{"role", "admin"}, {"created", iso()}};
  put_secret(rec, s);
  UserRecords(S).put(Json{{name, rec}});
  HttpResponse res = HttpResponse::json(Json{{"ok", true}, {"user", name}});
  sign_in(req, res, name, "setup_admin", Json{{"user", name}});
  co_return res;
}

Auth::Route Auth::login(HttpRequest& req) {
  const std::string addr = client_address(req);
  // The name is read first: the limit is the name's at this address (the
  // body is bounded by the route).
  Json body = body_object(req, false);
  std::string name = fold_name(text_field(body, "username"));
  if (name.empty()) name = "admin";
  auto attempt = fails.begin(addr, name);
  const std::string pw = text_field(body, "password");
  // An unknown name costs the same hash as a wrong password.
  Json rec = reader::object_at(users(), name);
  std::string salt = from_hex(reader::text_or_empty(reader::member(rec, "salt")));
  const bool known = !salt.empty();
  if (!known) salt = std::string(SALT_BYTES, '\0');
  const std::string hash = co_await hash_with(pw, salt);
  // Read again: the record may have changed while the hash ran.
  Json now = reader::object_at(users(), name);
  bool ok = known && now == rec && !disabled(now) &&
            equal_ct(hash, reader::text_or_empty(reader::member(now, "hash")));
  if (!ok) {
    attempt->failed();
    audit(req, "login", "login_failed", Json{{"ip", addr}, {"user", name}});
    throw HttpError(401, "Wrong user name or password");
  }
  HttpResponse res = HttpResponse::json(Json{{"ok", true}, {"user", name}});
  sign_in(req, res, name, "login", Json{{"ip", addr}});
  co_return res;
}

Auth::Route Auth::logout(HttpRequest& req) {
  core_.sessions().end(req.cookie("xs").value_or(""));
  co_return HttpResponse::json(Json{{"ok", true}});
}

// ---- trusted sign-ins -----------------------------------------------------

Auth::Route Auth::local_signin(HttpRequest& req) {
  HttpResponse res = HttpResponse::redirect("/");
  if (core_.local_token.empty()) co_return res;
  // The address carries a single-use token under the window key, not the
  // key itself: it stays on the browser's command line and in its (synced)
  // history, where the key would admit an administrator for the whole run.
  const std::string key = window_key(core_.local_token);
  const std::string t = req.query_param("t").value_or("");
  if (!in_loopback(core_.bind_host) || !in_loopback(req.client) || !link_token_ok(key, t, window_used_)) co_return res;
  const std::string name = co_await window_admin();
  if (name.empty()) co_return res;
  sign_in(req, res, name, "window_signin", Json{{"user", name}});
  co_return res;
}

bool Auth::link_accepts(const std::string& key, const std::string& token) {
  if (key.empty()) return false;
  // The copy in memory mirrors the stored one, which only this process
  // writes; it is read once, so a refusal costs no store read.
  if (!link_used_) {
    UsedLinks stored(S);
    std::optional<UsedNonces> document = stored.old_document();
    link_document_ = document.has_value();
    UsedNonces used = document ? std::move(*document) : UsedNonces{};
    for (auto& [at, nonce] : stored.rows()) {
      used[nonce] = at;
      link_rows_.emplace_back(at, std::move(nonce));
    }
    std::sort(link_rows_.begin(), link_rows_.end());
    link_used_ = std::move(used);
  }
  if (!link_token_ok(key, token, *link_used_)) return false;
  // A good token is "<ts>.<nonce>.<mac>".
  const std::size_t from = token.find('.') + 1;
  link_taken_ = token.substr(from, token.find('.', from) - from);
  return true;
}

void Auth::keep_link_nonces() {
  const UsedNonces& used = *link_used_;
  // link_token_ok dropped the expired nonces from the copy in memory; their
  // rows, the oldest, go with them.
  while (!link_rows_.empty() && !used.count(link_rows_.front().second)) {
    UsedLinks(S).drop(link_rows_.front().second);
    link_rows_.pop_front();
  }
  auto keep = [&](const std::string& nonce) {
    const auto it = used.find(nonce);
    if (it == used.end()) return;
    UsedLinks(S).keep(nonce, it->second);
    link_rows_.emplace_back(it->second, nonce);
  };
  if (link_document_) {
    // Once: the document's nonces still in their time become rows.
    std::set<std::string> rows;
    for (const auto& [at, nonce] : link_rows_) rows.insert(nonce);
    for (const auto& [nonce, at] : used)
      if (!rows.count(nonce) && nonce != link_taken_) keep(nonce);
    std::sort(link_rows_.begin(), link_rows_.end());
    UsedLinks(S).drop_old_document();
    link_document_ = false;
  }
  keep(link_taken_);
}

std::string Auth::first_admin() {
  const Json all = users();
  for (const auto& [name, rec] : all.items())
    if (enabled_admin(rec)) return name;
  return "";
}

net::awaitable<std::string> Auth::link_admin() {
  std::string hidden = b64u(random_bytes(24));
  Secret s = co_await new_secret(std::move(hidden));
  // Another sign-in may have made an admin while this one hashed.
  if (std::string name = first_admin(); !name.empty()) co_return name;
  Json rec{{"role", "admin"}, {"created", iso()}, {"link", true}};
  put_secret(rec, s);
  Json all = users();
  all.erase("owner");  // a member or disabled "owner" gives way
  all["owner"] = rec;
  UserRecords(S).put(all);
  co_return "owner";
}

Auth::Route Auth::link_signin(HttpRequest& req) {
  HttpResponse res = HttpResponse::redirect("/");
  // The check records the nonce in memory and the store keeps it before any
  // wait, so two requests with one token cannot both pass, and a restart
  // does not forget it.
  if (!link_accepts(link_key(), req.query_param("t").value_or(""))) co_return res;
  const Json detail_ip = req.client;
  std::string name = first_admin();
  if (name.empty()) {
    keep_link_nonces();
    name = co_await link_admin();
    sign_in(req, res, name, "link_signin", Json{{"user", name}, {"ip", detail_ip}});
  } else {
    // One commit for the nonce, the audit row and the session.
    S.transaction([&] {
      keep_link_nonces();
      sign_in(req, res, name, "link_signin", Json{{"user", name}, {"ip", detail_ip}});
    });
  }
  co_return res;
}

// ---- user management ------------------------------------------------------

Auth::Route Auth::users_list(HttpRequest& req) {
  const std::string me = req.ctx.get(USER_KEY);
  Json all = users();
  std::vector<std::string> names;
  for (const auto& [name, rec] : all.items()) names.push_back(name);
  std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
  Json list = Json::array();
  for (const auto& name : names) {
    const Json& rec = reader::object_at(all, name);
    const Json* created = reader::member(rec, "created");
    std::string role = reader::text_or_empty(reader::member(rec, "role"));
    list.push_back(Json{{"username", name},
                        {"role", role.empty() ? "member" : role},
                        {"created", created ? *created : Json()},
                        {"disabled", disabled(rec)}});
  }
  co_return HttpResponse::json(Json{{"me", me}, {"admin", is_admin(req)}, {"users", list}});
}

Auth::Route Auth::users_save(HttpRequest& req) {
  static const char* const NOT_ADMIN = "Only an admin can add or change users";
  if (!is_admin(req)) throw HttpError(403, NOT_ADMIN);
  Json body = body_object(req, false);
  const std::string name = _check_name(reader::member(body, "username"));
  const std::string pw = text_field(body, "password");
  if (!pw.empty()) _check_pw(pw);
  else if (!users().contains(name)) throw HttpError(400, "Set a password for the new user");
  std::optional<Secret> secret;
  if (!pw.empty()) {
    secret = co_await new_secret(pw);
    // Demoted, disabled or signed out while the hash ran.
    if (session_user(req) != req.ctx.get(USER_KEY) || !is_admin(req)) throw HttpError(403, NOT_ADMIN);
  }
  const std::string me = req.ctx.get(USER_KEY);
  Json all = users();
  Json rec = all.contains(name) ? all[name] : Json{{"role", "member"}, {"created", iso()}};
  if (!rec.is_object()) rec = Json{{"role", "member"}, {"created", iso()}};
  if (secret) put_secret(rec, *secret);
  else if (!all.contains(name)) throw HttpError(400, "Set a password for the new user");
  const std::string role = reader::text_or_empty(reader::member(body, "role"));
  if (role == "admin" || role == "member") rec["role"] = role;
  if (body.contains("disabled")) rec["disabled"] = reader::counts(body["disabled"]);
  if (name == me && (disabled(rec) || reader::text_or_empty(reader::member(rec, "role")) != "admin"))
    throw HttpError(400, "You can't remove your own admin access");
  all[name] = rec;
  UserRecords(S).put(all);
  if (name != me && (disabled(rec) || secret)) core_.sessions().end_user(name);
  // A new password of one's own ends one's other sessions: a stolen one
  // must not outlive it.
  if (name == me && secret) core_.sessions().end_user(name, req.cookie("xs").value_or(""));
  const std::string stored_role = reader::text_or_empty(reader::member(rec, "role"));
  audit(req, "ui", "user_saved",
        Json{{"user", name},
             {"role", stored_role.empty() ? "member" : stored_role},
             {"disabled", disabled(rec)},
             {"password_changed", secret.has_value()}});
  co_return HttpResponse::json(Json{{"ok", true}});
}

Auth::Route Auth::users_delete(HttpRequest& req) {
  if (!is_admin(req)) throw HttpError(403, "Only an admin can remove users");
  const std::string name = req.param("name");
  if (name == req.ctx.get(USER_KEY)) throw HttpError(400, "You can't remove yourself");
  Json all = users();
  all.erase(name);
  UserRecords(S).put(all);
  core_.sessions().end_user(name);
  audit(req, "ui", "user_removed", Json{{"user", name}});
  co_return HttpResponse::json(Json{{"ok", true}});
}

Auth::Route Auth::my_password(HttpRequest& req) {
  static const char* const WRONG = "Your current password isn't right";
  const std::string me = req.ctx.get(USER_KEY);
  Json body = body_object(req, false);
  const std::string current = text_field(body, "current");
  const std::string pw = text_field(body, "password");
  const Json rec = reader::object_at(users(), me);
  std::string salt = from_hex(reader::text_or_empty(reader::member(rec, "salt")));
  const bool known = !salt.empty();
  if (!known) salt = std::string(SALT_BYTES, '\0');
  // No temporaries inside co_await: GCC 12 may destroy them twice.
  const std::string hash = co_await hash_with(current, salt);
  if (!known || !equal_ct(hash, reader::text_or_empty(reader::member(rec, "hash"))))
    throw HttpError(400, WRONG);
  _check_pw(pw);
  Secret secret = co_await new_secret(pw);
  Json all = users();
  // Changed by someone else while the hashes ran: the check above no longer holds.
  if (!all.contains(me) || all[me] != rec) throw HttpError(400, WRONG);
  put_secret(all[me], secret);
  UserRecords(S).put(all);
  core_.sessions().end_user(me, req.cookie("xs").value_or(""));
  audit(req, "ui", "password_changed");
  co_return HttpResponse::json(Json{{"ok", true}});
}

// ---- interface files --------------------------------------------------------

namespace {
const Headers NOCACHE = {{"Cache-Control", "no-cache"}};
// The page and its scripts are asked again at every load (they change with
// a release); the icon is kept a day.
const Headers KEPT_A_DAY = {{"Cache-Control", "public, max-age=86400"}};
// The build's compressed copy of an interface file, beside it.
constexpr std::string_view GZIP_SUFFIX = ".gz";

bool is_gzip_copy(const std::filesystem::path& file) { return platform::path_utf8(file.extension()) == GZIP_SUFFIX; }

// Whether the build's compressed copy of `file` is there and no older than
// the file (a file changed by hand is served as it now is).
bool fresh_copy(const std::filesystem::path& file, const std::filesystem::path& copy) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(copy, ec)) return false;
  const auto copy_at = std::filesystem::last_write_time(copy, ec);
  if (ec) return false;
  const auto file_at = std::filesystem::last_write_time(file, ec);
  return !ec && copy_at >= file_at;
}

// The interface file `name`, compressed when the browser takes gzip and the
// build made a copy of it. Either way the answer varies with
// Accept-Encoding when there is a copy, so that a cache keeps the two apart.
// Every answer of a file points at the process's one copy of it, read again
// when the file's time or size changes, so that slow readers cost no memory
// of their own.
HttpResponse interface_file(const HttpRequest& req, const std::string& name, std::string_view type,
                            const Headers& headers) {
  const std::filesystem::path file = web_folder() / platform::utf8_path(name);
  std::filesystem::path copy = file;
  copy += std::string(GZIP_SUFFIX);
  if (!fresh_copy(file, copy)) return HttpResponse::shared_file(file, type, headers);
  const std::string media_type = type.empty() ? net::guess_media_type(file) : std::string(type);
  HttpResponse r;
  if (net::accepts_gzip(req.header("Accept-Encoding").value_or(""))) {
    r = HttpResponse::shared_file(copy, media_type, headers);
    r.set_header("Content-Encoding", "gzip");
  } else {
    r = HttpResponse::shared_file(file, media_type, headers);
  }
  r.set_header("Vary", "Accept-Encoding");
  return r;
}

// The type an interface file is served with: its texts are UTF-8.
std::string interface_type(const std::filesystem::path& file) {
  std::string type = net::guess_media_type(file);
  if (type.starts_with("text/") || type == "application/javascript") type += "; charset=utf-8";
  return type;
}

}  // namespace

std::filesystem::path web_folder() {
  return platform::program_file().parent_path() / "web";
}

std::string _ui_build(const std::filesystem::path& web) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(web))
    if (!is_gzip_copy(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return platform::path_utf8(a.filename()) < platform::path_utf8(b.filename());
  });
  std::string all;
  for (const auto& f : files) {
    if (!std::filesystem::is_regular_file(f))
      throw std::runtime_error("not a file in the interface folder: " + platform::path_utf8(f));
    all += HttpResponse::file(f).body;
  }
  return sha256_hex(all).substr(0, 12);
}

const std::string& UI_BUILD() {
  static const std::string stamp = _ui_build(web_folder());
  return stamp;
}

// The page signs nobody in. A password-less sign-in from a plain visit would
// make a first admin whose password nobody knows and lock every other
// browser out; the first visit sets up a user instead, and the trusted
// sign-ins without a password are the app window's key and the cloud link.
Auth::Route Auth::index(HttpRequest& req) { co_return interface_file(req, "index.html", "", NOCACHE); }

void add_file_routes(net::HttpServer& app) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(web_folder(), ec)) {
    const std::string name = platform::path_utf8(entry.path().filename());
    // The page is served at "/" alone; the compressed copies stand in for their files.
    if (name == "index.html" || is_gzip_copy(entry.path()) || !entry.is_regular_file(ec)) continue;
    names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string type = interface_type(platform::utf8_path(name));
    const Headers& headers = type.starts_with("image/") ? KEPT_A_DAY : NOCACHE;
    app.route({"GET", "HEAD"}, "/" + name, [name, type, headers](HttpRequest& req) -> net::awaitable<HttpResponse> {
      co_return interface_file(req, name, type, headers);
    });
  }
}

}  // namespace executor
