/*
 * Holds the default behaviour a broker driver inherits: each call builds a request from the
 * account, hands it to the caller's `send`, and turns the reply into the shared types. The fetch
 * coroutines drive this, and the virtual builders and parsers they call are what a driver
 * replaces; the defaults either throw or answer "nothing here". Order book and position replies
 * pass through `read_ok` before their parser, so a dead session shows up as an error and not as an
 * empty book. The driver keeps no state between calls here: its rules, labels and login methods
 * are read, and the account and reply travel as arguments.
 */
#include "executor/brokers/base.h"
#include "executor/brokers/session_words.h"

#ifdef _WIN32
#include <unicode/uchar.h>
#endif
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/brokers/margin.h"

namespace executor::brokers {

Json CredField::to_json() const {
  return Json{{"name", name}, {"label", label}, {"secret", secret}, {"required", required}, {"help", help}};
}

// The member is `auto_` because `auto` is a C++ keyword; readers of the JSON see the plain name.
Json LoginMethod::to_json() const {
  return Json{{"id", id},         {"label", label},   {"help", help},
              {"fields", fields}, {"require", require}, {"inputs", inputs},
              {"recommended", recommended}, {"auto", auto_}};
}

// ---------------------------------------------------------------- login

namespace {
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

// Gives nullopt just when the driver declares no login methods. A blank or unknown `login_method`
// is no error: the filled-in fields then decide through `guess_method`.
std::optional<LoginMethod> BrokerDriver::method_of(const TextMap& creds) const {
  if (login_methods.empty()) return std::nullopt;
  std::string chosen = trim(creds.get("login_method"));
  for (const auto& m : login_methods)
    if (m.id == chosen) return m;
  return guess_method(creds);
}

// Walks the method's own fields, so the result keeps their order, and a name in `require` that is
// missing from `fields` is not reported. A field is required when its credential definition says
// so or when this method alone insists on it.
std::vector<std::string> BrokerDriver::method_required(const LoginMethod& m) const {
  std::vector<std::string> out;
  for (const auto& f : m.fields) {
    bool required_field = std::any_of(cred_fields.begin(), cred_fields.end(),
                                      [&](const CredField& c) { return c.name == f && c.required; });
    if (required_field || contains(m.require, f)) out.push_back(f);
  }
  return out;
}

// Order of `login_methods` matters: the first method whose required fields are all non-blank wins.
// A method with no required fields matches at once, so those listed after it are never guessed.
// With no match the first method is the answer; `at(0)` throws on an empty list, which `method_of`
// rules out beforehand.
LoginMethod BrokerDriver::guess_method(const TextMap& creds) const {
  for (const auto& m : login_methods) {
    auto need = method_required(m);
    if (std::all_of(need.begin(), need.end(), [&](const std::string& f) { return !trim(creds.get(f)).empty(); }))
      return m;
  }
  return login_methods.at(0);
}

// Drops what belongs solely to the methods not chosen, so leftovers of another login cannot mix
// in. With A = {user, pin} and B = {user, totp} and A chosen, `others` is {totp}: user stays
// because A lists it too. Keys that no method lists also stay.
TextMap BrokerDriver::login_creds(const TextMap& creds) const {
  auto chosen = method_of(creds);
  if (!chosen) return creds;
  std::vector<std::string> others;
  for (const auto& m : login_methods)
    for (const auto& f : m.fields)
      if (!contains(chosen->fields, f)) others.push_back(f);
  TextMap out;
  for (const auto& [k, v] : creds)
    if (!contains(others, k)) out.set(k, v);
  return out;
}

std::optional<std::string> BrokerDriver::login_url(const Account&, const std::string&, const std::string&) const {
  return std::nullopt;
}

// A login without a request is allowed: `resp` stays empty and `parse_login` works from the
// account and params alone. `params` is read on both sides of the wait, so it must not be moved
// into the request. Arguments are taken by value so that they live in the coroutine while it is
// suspended.
awaitable<TextMap> BrokerDriver::login(Account acct, Json params, Send send) const {
  std::optional<Response> resp;
  if (auto req = complete_login(acct, params)) resp = co_await send(std::move(*req));
  co_return parse_login(acct, resp, params);
}

std::optional<Request> BrokerDriver::profile(const Account&) const { return std::nullopt; }
TextMap BrokerDriver::parse_profile(const Response&) const { return {}; }

// A driver without a profile request sends nothing and yields an empty map.
awaitable<TextMap> BrokerDriver::fetch_profile(Account acct, Send send) const {
  auto req = profile(acct);
  if (!req) co_return TextMap{};
  Response resp = co_await send(std::move(*req));
  co_return parse_profile(resp);
}

std::optional<Request> BrokerDriver::complete_login(const Account&, const Json&) const { return std::nullopt; }

// A driver that overrides neither this nor `login` fails here, after any request from
// `complete_login` has been sent.
TextMap BrokerDriver::parse_login(const Account&, const std::optional<Response>&, const Json&) const {
  throw BrokerError("login not supported");
}

// ---------------------------------------------------------------- orders

Request BrokerDriver::place(const Account&, const Order&, const MasterRow&) const { throw NotImplemented(); }
OrderAck BrokerDriver::parse_place(const Response&) const { throw NotImplemented(); }
Request BrokerDriver::modify(const Account&, const std::string&, const Order&, const MasterRow&, std::int64_t,
                             const Decimal&) const {
  throw NotImplemented();
}
// Changes and cancels are read like placements unless overridden, so a broker with one reply shape
// needs just `parse_place`.
OrderAck BrokerDriver::parse_modify(const Response& resp) const { return parse_place(resp); }
Request BrokerDriver::cancel(const Account&, const std::string&, const Order&, const MasterRow&) const {
  throw NotImplemented();
}
OrderAck BrokerDriver::parse_cancel(const Response& resp) const { return parse_place(resp); }

awaitable<OrderAck> BrokerDriver::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  Request req = place(acct, order, sym);
  Response resp = co_await send(std::move(req));
  OrderAck ack = parse_place(resp);
  // A refusal that came with a server failure may still have reached the
  // exchange: the order book, not this reply, decides.
  if (!ack.ok && !ack.lost && resp.status >= 500) ack.lost = true;
  co_return ack;
}

awaitable<OrderAck> BrokerDriver::fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                               std::int64_t qty, Decimal price, Send send) const {
  Request req = modify(acct, broker_order_id, order, sym, qty, price);
  Response resp = co_await send(std::move(req));
  co_return parse_modify(resp);
}

awaitable<OrderAck> BrokerDriver::fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                               Send send) const {
  Request req = cancel(acct, broker_order_id, order, sym);
  Response resp = co_await send(std::move(req));
  co_return parse_cancel(resp);
}

// Anything other than exactly "MIS" counts as carry, including an empty or lower-case product.
std::string BrokerDriver::product(const Order& order, const std::string& intraday, const std::string& carry) {
  return order.product == "MIS" ? intraday : carry;
}

namespace {
// Unicode letters and digits, independent of the process locale.
bool unicode_alnum(char32_t c) {
  // ASCII is settled here without a locale, so plain tags work even when the locale below cannot
  // be made.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
#ifdef _WIN32
  // The C runtime there knows no UTF-8 locale (and 16-bit characters only):
  // ICU's character properties, which the Windows build carries anyway.
  return u_isalnum(static_cast<UChar32>(c));
#else
  // Created once on first use and kept for the life of the process. If it cannot be created,
  // non-ASCII letters are rejected and the tag simply loses them.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8 != nullptr && iswalnum_l(static_cast<wint_t>(c), utf8);
#endif
}
}  // namespace

// `tag_max` counts characters, not bytes, and a character's bytes are copied together, so the cut
// never splits one. With a limit of 5 and no dashes allowed, "AB-12_é9" gives "AB12é": five
// characters in six bytes. The result can be empty when nothing qualifies.
std::string BrokerDriver::make_tag(const std::string& raw) const {
  bool dash = rules.tag_charset == "alnum_dash";
  std::string out;
  int kept = 0;
  std::size_t i = 0;
  while (i < raw.size() && kept < rules.tag_max) {
    // Invalid runs are skipped like any other character that is not kept.
    const Utf8Step step = decode_utf8(std::string_view(raw).substr(i));
    const char32_t c = step.code_point;
    if (step.valid && (unicode_alnum(c) || (dash && (c == '-' || c == '_')))) {
      out.append(raw, i, step.size);
      ++kept;
    }
    // Advances for dropped characters too; the loop ends only because a decode step covers at
    // least one byte.
    i += step.size;
  }
  return out;
}

// ---------------------------------------------------------------- books

namespace {
constexpr std::array<std::string_view, 3> STATUS_KEYS = {"status", "stat", "s"};
constexpr std::array<std::string_view, 7> MESSAGE_KEYS = {"message", "emsg", "errorMessage", "error",
                                                          "msg",     "Message", "description"};
// The empty word is listed on purpose: a reply with no status word at all still has its message
// searched for session trouble.
constexpr std::array<std::string_view, 6> FAILURE_WORDS = {"error", "failure", "failed", "not_ok", "fail", ""};

// The first key that counts wins, in the order of `STATUS_KEYS`. Trimming and lower-casing let "
// Not_OK " match "not_ok" in `FAILURE_WORDS`.
std::string status_word(const Json& data) {
  for (auto k : STATUS_KEYS) {
    const Json* v = reader::member(data, k);
    if (reader::counts(v)) return to_lower(trim(reader::text(*v)));
  }
  return "";
}

// Joins all the message fields, since the telling words may sit in any of them. The space between
// them keeps the end of one from running into the start of the next.
std::string message_text(const Json& data) {
  std::string out;
  for (std::size_t i = 0; i < MESSAGE_KEYS.size(); ++i) {
    const Json* v = reader::member(data, MESSAGE_KEYS[i]);
    if (i) out += ' ';
    if (reader::counts(v)) out += reader::text(*v);
  }
  return to_lower(out);
}
}  // namespace

// Throws for a refused login, a server failure or an expired session, and hands back the same
// reply otherwise, without a copy. Other refusals, such as a 400 with an unrelated message, pass
// through: the parser that follows has to judge them.
const Response& BrokerDriver::read_ok(const Response& resp, const std::string& what) const {
  std::string st = std::to_string(resp.status);
  if (resp.status == 401 || resp.status == 403)
    throw BrokerError(label + ": " + what + " refused (HTTP " + st + "): log in again");
  if (resp.status >= 500 || resp.status == 0) throw BrokerError(label + ": " + what + " could not be read (HTTP " + st + ")");
  const Json& data = body(resp);
  std::string word = status_word(data);
  // A word outside the list, such as "success", returns before the message is read, so a good
  // reply that happens to mention a session is not refused.
  if (std::find(FAILURE_WORDS.begin(), FAILURE_WORDS.end(), word) == FAILURE_WORDS.end()) return resp;
  if (speaks_of_session(message_text(data)))
    throw BrokerError(label + ": " + what + " refused (session expired): log in again");
  return resp;
}

awaitable<std::vector<OrderState>> BrokerDriver::fetch_order_book(Account acct, Send send) const {
  Request req = order_book(acct);
  Response resp = co_await send(std::move(req));
  co_return parse_order_book(read_ok(resp, "order book"));
}

// Reads just the changes since the copy's mark when the driver can ask for them, and the whole
// book otherwise. The copy is touched only after the reply has been read and parsed, so a failure
// leaves the previous book in place. `copy` is a reference and must outlive the wait.
awaitable<void> BrokerDriver::refresh_order_book(Account acct, BookCopy& copy, Send send) const {
  std::optional<Request> since = order_book_since(acct, copy.mark());
  if (!since) {
    copy.replace(co_await fetch_order_book(std::move(acct), std::move(send)), "");
    co_return;
  }
  Response resp = co_await send(std::move(*since));
  copy.take(parse_order_book_since(read_ok(resp, "order book")));
}

awaitable<std::vector<Position>> BrokerDriver::fetch_positions(Account acct, Send send) const {
  Request req = positions(acct);
  Response resp = co_await send(std::move(req));
  co_return parse_positions(read_ok(resp, "positions"));
}

// These throw while the request is being built, so a fetch on a driver that lacks one fails before
// anything is sent.
Request BrokerDriver::order_book(const Account&) const { throw NotImplemented(); }
std::vector<OrderState> BrokerDriver::parse_order_book(const Response&) const { throw NotImplemented(); }
std::optional<Request> BrokerDriver::order_book_since(const Account&, const std::string&) const { return std::nullopt; }
BookChanges BrokerDriver::parse_order_book_since(const Response&) const { throw NotImplemented(); }
Request BrokerDriver::positions(const Account&) const { throw NotImplemented(); }
std::vector<Position> BrokerDriver::parse_positions(const Response&) const { throw NotImplemented(); }
Request BrokerDriver::margin(const Account&) const { throw NotImplemented(); }
Funds BrokerDriver::parse_margin(const Response&) const { throw NotImplemented(); }

awaitable<Funds> BrokerDriver::fetch_margin(Account acct, Send send) const {
  Request req = margin(acct);
  Response resp = co_await send(std::move(req));
  // Funds skip `read_ok`, so HTTP errors are turned away here with the broker's own reason, cut
  // short. A refusal sent with a status below 400 is left to `parse_margin`.
  if (resp.status >= 400) {
    const Json* why =
        reader::first_of(body(resp), {"message", "emsg", "errorMessage", "Reason"}, reader::Present::counting);
    std::string reason = why ? cut_utf8(reader::text(*why), 160) : "";
    throw BrokerError(label + ": funds check failed: HTTP " + std::to_string(resp.status) +
                      (reason.empty() ? "" : ": " + reason));
  }
  Funds funds = parse_margin(resp);
  // A breakdown set by the driver's parser is kept; only a missing one is built from the raw reply
  // and the three figures.
  if (!funds.detail)
    funds.detail = margin::detail(name, resp.json.value_or(Json()), {funds.available, funds.used, funds.total});
  co_return funds;
}

std::optional<Request> BrokerDriver::quote(const Account&, const std::vector<MasterRow>&) const { return std::nullopt; }
std::map<std::string, Quote> BrokerDriver::parse_quote(const Response&, const std::vector<MasterRow>&) const {
  return {};
}

// ---------------------------------------------------------------- streams

awaitable<TextMap> BrokerDriver::notified(Account, Json, Send) const {
  throw BrokerError("this broker sends no tokens");
  // Never reached, but it makes the function a coroutine, so the error reaches whoever awaits the
  // result.
  co_return TextMap{};
}

std::string BrokerDriver::postback_check(const Account&, const Json&) const { return ""; }
std::optional<StreamSpec> BrokerDriver::stream_spec(const Account&) const { return std::nullopt; }

awaitable<std::optional<StreamSpec>> BrokerDriver::fetch_stream_spec(Account acct, Send) const {
  co_return stream_spec(acct);
}

// No message and an empty one both count as a heartbeat; everything else is taken for an order
// event unless a driver looks closer.
std::string BrokerDriver::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (!message) return "heartbeat";
  bool empty = std::visit([](const auto& m) { return m.empty(); }, *message);
  return empty ? "heartbeat" : "order";
}

// ---------------------------------------------------------------- masters

std::vector<std::string> BrokerDriver::master_urls() const { return {}; }
std::vector<MasterRow> BrokerDriver::parse_master(const std::string&, const std::string&) const { return {}; }

// Builds a row without a symbol list, from a token template. With "{seg}:{token}", a segment word
// of "X" and the token 123, the broker's token is "X:123". An exchange absent from
// `token_segments` goes in under its own name.
std::optional<MasterRow> BrokerDriver::from_exch_token(const Instrument& inst) const {
  if (!token_from_exchange || token_from_exchange->empty()) return std::nullopt;
  if (!inst.exch_token() || inst.exch_token()->empty()) return std::nullopt;
  auto seg_it = token_segments.find(inst.exch());
  std::string seg = seg_it == token_segments.end() ? inst.exch() : seg_it->second;
  std::string token = *token_from_exchange;
  auto replace = [&](std::string_view ph, const std::string& with) {
    // The search resumes after the inserted text, so a value containing its own placeholder cannot
    // loop forever.
    for (auto p = token.find(ph); p != std::string::npos; p = token.find(ph, p + with.size()))
      token.replace(p, ph.size(), with);
  };
  replace("{token}", *inst.exch_token());
  replace("{seg}", seg);
  return MasterRow{inst.key(), inst.label(), token, *inst.exch_token(), inst.lot_size(), std::nullopt, 0};
}

std::vector<std::string> BrokerDriver::position_names(const Instrument&, const std::optional<MasterRow>& row) const {
  if (row && !row->broker_symbol.empty()) return {row->broker_symbol};
  return {};
}

// Today's master comes first and the token template is the fallback. With neither it throws, so an
// order never goes on with an empty row.
MasterRow BrokerDriver::symbol_for(const Instrument& inst, const Master& master) const {
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (auto row = from_exch_token(inst)) return *row;
  throw BrokerError(inst.label() + " is not in " + label + "'s symbol list today");
}

// ---------------------------------------------------------------- free functions

const Json& body(const Response& resp) {
  // Static because a reference is returned: it stands in when the reply has no JSON or its JSON is
  // not an object, such as a bare list. Otherwise the reference points into `resp`, which must
  // outlive it.
  static const Json empty = Json::object();
  return resp.json && resp.json->is_object() ? *resp.json : empty;
}

// Absent or empty text means no date; anything else must be exactly YYYY-MM-DD or it throws.
std::optional<std::chrono::year_month_day> ist_date(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  const std::string& t = *s;
  auto digits = [&](std::size_t from, std::size_t n) {
    return std::all_of(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  // The length test has to come first: it keeps the indexing and the digit ranges inside the
  // string. Requiring digits also stops `stoi` from accepting signs or spaces.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2))
    throw std::invalid_argument("Invalid isoformat string: '" + t + "'");
  std::chrono::year_month_day d{std::chrono::year(std::stoi(t.substr(0, 4))),
                                std::chrono::month(static_cast<unsigned>(std::stoi(t.substr(5, 2)))),
                                std::chrono::day(static_cast<unsigned>(std::stoi(t.substr(8, 2))))};
  // Catches dates that look right but do not exist: "2024-02-30" passes the digit test and fails
  // `ok()`. Year 0 is valid to `chrono`, so it is refused separately.
  if (!d.ok() || int(d.year()) < 1) throw std::invalid_argument("Invalid isoformat string: '" + t + "'");
  return d;
}

}  // namespace executor::brokers
