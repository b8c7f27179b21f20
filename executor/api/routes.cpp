/*
 * Holds what the route files share: binding handlers to the core, the admin check, strict reading
 * of whole numbers, the names used in audit rows, and the replies for a disk that refuses writes.
 * The number readers throw an HttpError on bad input, so a handler goes on only with a usable
 * value. The disk part is a middleware around the handlers: it catches database errors, picks out
 * the disk faults and builds a 503 saying what was and wasn't kept. The signal link's reconnect,
 * which waits for the old link to close, is here too.
 */
#include "executor/api/routes.h"

#include <charconv>
#include <cmath>

#include "executor/api/auth.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/records/errors.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"

namespace executor {

// The handler keeps a reference to the core, which must therefore outlive the server holding it.
net::Handler bound(Core& core, Route (*route)(Core&, net::HttpRequest&)) {
  return [&core, route](net::HttpRequest& req) { return route(core, req); };
}

bool is_admin(Core& core, const net::HttpRequest& req) { return Auth(core).is_admin(req); }

// An empty result lets the request through; a response ends it with 403. The refusal is kept as a
// bare pointer, so pass a literal or constant, not the c_str() of a temporary.
net::HeadCheck admins_only(Core& core, const char* refusal) {
  return [&core, refusal](net::HttpRequest& req) -> std::optional<net::HttpResponse> {
    if (is_admin(core, req)) return std::nullopt;
    return net::HttpResponse::json(object_of("detail", refusal), 403);
  };
}

namespace {
std::optional<std::int64_t> whole_text(std::string_view s) {
  s = trim_view(s);
  // from_chars takes a minus but no plus, so one plus is removed here. "+7" gives 7, while "+-7"
  // keeps its plus and fails.
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up: "7.0" stops at the point and is refused, as are an empty text
  // and a number beyond 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}
}  // namespace

net::HttpError field_refusal(const std::string& sentence, const std::string& field, Json more) {
  net::HttpError e(400, sentence);
  e.members = Json{{"field", field}};
  // Added after "field", so an entry of that name in more replaces it.
  if (more.is_object())
    for (auto& [k, v] : more.items()) e.members[k] = std::move(v);
  return e;
}

std::int64_t whole_field(const Json& body, const char* key, std::int64_t fallback) {
  const Json* v = reader::member(body, key);
  if (!v || v->is_null()) return fallback;
  // The JSON library also counts unsigned numbers as integers, so they are handled first. One
  // above INT64_MAX fails every test below and ends in the 400 instead of wrapping to a negative.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return v->get<std::int64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // The limit lies just under 2^63, about 9.223e18, beyond which the cast is undefined. Fractions
  // are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
  if (v->is_number_float() && std::isfinite(v->get<double>()) && std::fabs(v->get<double>()) < 9.2e18)
    return static_cast<std::int64_t>(std::trunc(v->get<double>()));
  // Stricter than for numbers: the text "3.9" is refused although the number 3.9 is taken.
  if (v->is_string())
    if (auto n = whole_text(v->get_ref<const std::string&>())) return *n;
  throw net::HttpError(400, std::string(key) + " must be a whole number");
}

std::optional<std::int64_t> query_whole(const net::HttpRequest& req, std::string_view name,
                                        std::optional<std::int64_t> fallback) {
  auto raw = req.query_param(name);
  if (!raw) return fallback;
  // Only an absent parameter gets the fallback; an empty value is not a number and ends in the
  // 422.
  if (auto n = whole_text(*raw)) return n;
  throw net::HttpError(422, Json::array({Json{{"loc", Json::array({"query", std::string(name)})},
                                              {"msg", "Input should be a valid integer"},
                                              {"type", "int_parsing"}}}));
}

std::string request_base(const net::HttpRequest& req) {
  // Without a Host header the base is the loopback address with no port. Closing slashes go so
  // that a path can be appended directly.
  std::string base = std::string(req.secure ? "https://" : "http://") + req.header("Host").value_or("127.0.0.1");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The guard stores the signed-in user under "user" (auth.cpp).
std::string request_user(const net::HttpRequest& req) { return req.ctx.get("user"); }

std::string request_who(const net::HttpRequest& req) {
  std::string user = request_user(req);
  return user.empty() ? "ui" : user;
}

// ---- a disk that refuses the store's writes

namespace {

struct Words {
  const char* what;    // what is wrong, as the start of a sentence
  const char* remedy;  // what to do about it, around the folder's name
  const char* remedy_end;
};

Words words_of(DiskFault fault) {
  switch (fault) {
    case DiskFault::Full: return {"The executor's disk is full", "Free space on the disk of ", "."};
    case DiskFault::ReadOnly: return {"The executor's data folder is read-only", "Make ", " writable again."};
    case DiskFault::Failing: break;
  }
  // Failing lands here after its break, and so would a value the switch doesn't name, so there are
  // words in every case.
  return {"The executor's disk fails to read or write", "Check the disk of ", "."};
}

// The consequence comes without a period. Full with folder D and "this request was not saved"
// gives "The executor's disk is full: this request was not saved. Free space on the disk of D."
std::string disk_sentence(DiskFault fault, const std::string& folder, std::string_view consequence) {
  const Words w = words_of(fault);
  return std::string(w.what) + ": " + std::string(consequence) + ". " + w.remedy + folder + w.remedy_end;
}

// What its sender may know of an alert decided before the disk failed: no
// more than the disk holds, for a power cut may take the rest.
std::string decided_alert_refusal(DiskFault fault, const std::string& folder, const DecidedAlertError& e) {
  const std::string alert = "alert " + e.alert_id();
  // The wording follows how much is known: a settled alert names its result, a decided one leaves
  // its orders open, and maybe drops to the vaguest sentence after the switch.
  switch (e.known()) {
    case DecidedAlertError::Known::settled:
      return disk_sentence(fault, folder, alert + " was taken (" + e.result() + "); do not send it again; check "
                                                  "Today's signals once the disk is back");
    case DecidedAlertError::Known::decided:
      return disk_sentence(fault, folder, alert + " was decided, and whether its orders went out is known once the "
                                                  "disk is back; check Today's signals before sending it again");
    case DecidedAlertError::Known::maybe: break;
  }
  return disk_sentence(fault, folder, alert + " may have been taken; do not send it again; check Today's signals "
                                              "once the disk is back");
}

// The routes that take alerts: the webhooks and the test alert.
bool takes_alerts(const net::HttpRequest& req) { return req.path.starts_with("/hook/") || req.path == "/api/test-alert"; }

}  // namespace

std::string disk_refusal(DiskFault fault, const std::string& folder, bool alert) {
  return disk_sentence(fault, folder, alert ? "this alert was not taken" : "this request was not saved");
}

Json disk_warning(Store& store) {
  // No trouble gives JSON null, so a caller can put the value straight into its answer.
  const std::optional<DiskTrouble> trouble = store.disk_trouble();
  if (!trouble) return nullptr;
  return disk_sentence(trouble->fault, store.folder(), "new alerts and changes are refused");
}

net::Middleware disk_refusals(Core& core) {
  return [&core](net::HttpRequest& req, net::Next next) -> boost::asio::awaitable<net::HttpResponse> {
    std::optional<DiskFault> fault;
    // An alert decided before the disk failed is named, with what became of
    // it: told "not taken", its sender would send it again.
    std::optional<DecidedAlertError> decided;
    try {
      co_return co_await next(req);
    } catch (const DecidedAlertError& e) {
      fault = disk_fault(e.code());
      // A database error that isn't a disk fault goes on up unchanged.
      if (!fault) throw;
      // Copied, since the reply is built after the handler has ended. An error without an alert id
      // gets the general refusal instead.
      if (!e.alert_id().empty()) decided = e;
    } catch (const DbError& e) {
      fault = disk_fault(e.code());
      if (!fault) throw;
    }
    const std::string folder = core.store().folder();
    if (!decided)
      co_return net::HttpResponse::error(net::HttpError(503, disk_refusal(*fault, folder, takes_alerts(req))));
    Json body{{"detail", decided_alert_refusal(*fault, folder, *decided)}, {"id", decided->alert_id()}};
    const DecidedAlertError::Known known = decided->known();
    // The key is present in every such reply, but null unless the alert is settled, so an
    // unconfirmed result is not passed on as final.
    body["result"] = known == DecidedAlertError::Known::settled ? Json(decided->result()) : Json(nullptr);
    // What was decided, apart from a result it may not keep.
    if (known == DecidedAlertError::Known::decided) body["decision"] = decided->decision();
    co_return net::HttpResponse::json(body, 503);
  };
}

namespace {
constexpr double LINK_CLOSE_WAIT_S = 5.0;
}  // namespace

boost::asio::awaitable<void> reconnect_signal(Core& core) {
  // With no link up there is nothing to drop or wait for.
  if (!core.signal().connected()) co_return;
  core.signal().reconnect();
  // Looks every 20 ms, at most about 250 times, and then returns even if the old link is still up.
  // It waits for the close, not for the new connection.
  for (double waited = 0; core.signal().connected() && waited < LINK_CLOSE_WAIT_S; waited += 0.02)
    co_await net::sleep_for(0.02);
}

}  // namespace executor
