#include "executor/sources/tradingview.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/json_reader.h"
#include "executor/core/models.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/engine/records/errors.h"
#include "executor/engine/shared_sync.h"
#include "executor/sources/tradingview_kept.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* NO_POSITION_SIZE = "position_size missing: add {{strategy.position_size}} to the alert message";

// Text of the first value that counts (not null, false, zero or empty).
std::string first_text(std::initializer_list<const Json*> values, const char* fallback) {
  for (const Json* v : values)
    if (reader::counts(v)) return reader::text(*v);
  return fallback;
}

// A count of contracts goes no higher: its units must fit a whole number.
const Decimal MAX_CONTRACTS(1'000'000'000);

// `v` as a finite decimal of at most MAX_CONTRACTS in size, or a
// ConversionError naming the field. Decimal arithmetic refuses a number
// whose exponent it cannot hold, so each step is caught.
Decimal number(const Json& v, const char* field) {
  std::optional<Decimal> d;
  try {
    d = dec(v);
  } catch (const DecimalError&) {
  }
  if (!d || !d->is_finite())
    throw ConversionError(std::string(field) + " is not a number: " + cut_utf8(reader::text(v), 40));
  // The reader holds exponents far past what arithmetic does: such a count
  // would round to no contracts without a word.
  if (!d->is_zero() && (d->exponent() < Decimal::EMIN || d->exponent() > Decimal::EMAX))
    throw ConversionError(std::string(field) + " is out of range: " + cut_utf8(reader::text(v), 40));
  try {
    if (d->abs() <= MAX_CONTRACTS) return *d;
  } catch (const DecimalError&) {
    throw ConversionError(std::string(field) + " is out of range: " + cut_utf8(reader::text(v), 40));
  }
  throw ConversionError(std::string(field) + " is too large: " + cut_utf8(d->to_string(), 40));
}

// The leg's reference price as sent; nothing when missing or empty. One
// that reads as a number must be a price the order path can hold, or 0,
// which prices nothing (the quote then does).
std::optional<std::string> reference_price(const Json* price) {
  if (reader::blank(price)) return std::nullopt;
  const std::string text = reader::text(*price);
  std::optional<Decimal> d;
  try {
    d = dec(*price);
  } catch (const DecimalError&) {
    throw ConversionError("price is not a price: " + cut_utf8(text, 40));
  }
  if (d && !(d->is_finite() && *d == Decimal(0)) && !holdable_price(*d))
    throw ConversionError("price must be " + holdable_price_range() + ": " + cut_utf8(text, 40));
  return text;
}

// Half-even whole units of `contracts` contracts of `size` units each.
std::int64_t units(const Decimal& contracts, std::int64_t size, const char* field) {
  try {
    return (contracts.to_integral(Rounding::half_even) * Decimal(size)).to_int64();
  } catch (const DecimalError&) {
    throw ConversionError(std::string(field) + " is too large: " + contracts.to_string());
  }
}

// The instrument's lot size, as `inst` read it from the map `given`: a whole
// number of 1 or more. A negative one would turn every position the other way
// round, and a fraction, cut toward zero, would change the size or make it 0.
std::int64_t lot_size(const Json& given, const Instrument& inst) {
  const Json* v = reader::member(given, "lot_size");
  const std::optional<Decimal> d = v && v->is_number() ? dec(*v) : std::nullopt;
  // Zero, like a missing size, reads as 1.
  if (inst.lot_size() < 1 || (d && !d->is_zero() && !(*d == Decimal(inst.lot_size()))))
    throw ConversionError("lot_size must be a whole number of 1 or more: " +
                          (v ? cut_utf8(reader::text(*v), 40) : std::to_string(inst.lot_size())));
  return inst.lot_size();
}

// Units per TradingView contract: whole lots per contract (1 when not given)
// times the lot size.
std::int64_t contract_size(const Json& entry, std::int64_t lot_size) {
  const Json* v = reader::member(entry, "lots_per_contract");
  std::optional<std::int64_t> n = 1;
  try {
    if (reader::counts(v)) n = reader::to_int_strict(v);
  } catch (const std::invalid_argument&) {
    throw ConversionError("lots_per_contract is not a whole number: " + cut_utf8(reader::text(*v), 40));
  }
  // A negative count would turn every position the other way round.
  if (*n < 1) throw ConversionError("lots_per_contract must be 1 or more: " + std::to_string(*n));
  if (*n > TV_MAX_LOTS_PER_CONTRACT) throw ConversionError("lots_per_contract is too large: " + std::to_string(*n));
  std::int64_t size = 0;
  if (__builtin_mul_overflow(*n, lot_size, &size))
    throw ConversionError("lots_per_contract is too large: " + std::to_string(*n));
  return size;
}

// A ticker's lots per contract as a save takes them: blank (one lot), or a
// whole JSON number from 1 to the most, as the sentence says.
bool lots_per_contract_ok(const Json* v) {
  return reader::blank(v) || whole_in(*v, WholeRange{1, TV_MAX_LOTS_PER_CONTRACT}).has_value();
}

// Refuses, before anything is stored, a ticker entry whose lots per contract
// every later alert for that ticker would be refused for.
void check_tickers(const Json& source) {
  const Json* tickers = reader::member(source, "tickers");
  if (!tickers || !tickers->is_object()) return;
  for (const auto& [ticker, entry] : tickers->items()) {
    bool ok = false;
    try {
      ok = !entry.is_object() || lots_per_contract_ok(reader::member(entry, "lots_per_contract"));
    } catch (const std::invalid_argument&) {
    }
    if (!ok)
      throw InvalidValueError("lots_per_contract of ticker '" + cut_utf8(ticker, 40) +
                              "' must be a whole number from 1 to " + std::to_string(TV_MAX_LOTS_PER_CONTRACT));
  }
}

// A copy with the keys of every map in sorted order: the alert id hashes a
// form of the message that its key order and spacing don't change.
Json sorted(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(sorted(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, item] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());  // byte order of UTF-8 is code point order
  Json out = Json::object();
  for (const std::string& k : keys) out[k] = sorted(v.at(k));
  return out;
}

// Whether `v` holds maps or lists more than `levels` deep. The message is
// walked recursively (its id hashes a sorted copy), so a hostile body must
// not nest without end.
bool nested_deeper(const Json& v, int levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return true;
  for (const Json& item : v)
    if (nested_deeper(item, levels - 1)) return true;
  return false;
}

}  // namespace

const Json& TV_TEMPLATE() {
  static const Json t = {{"secret", "<this source's secret>"},
                         {"strategy", "{{strategy.order.id}}"},
                         {"action", "{{strategy.order.action}}"},
                         {"contracts", "{{strategy.order.contracts}}"},
                         {"position", "{{strategy.market_position}}"},
                         {"position_size", "{{strategy.position_size}}"},
                         {"ticker", "{{ticker}}"},
                         {"price", "{{close}}"}};
  return t;
}

std::string _exit_expiry(const DateTime& now, TimeOfDay close) {
  // India's day, whatever offset `now` is given in.
  const auto day = now.astimezone(IST).date();
  const DateTime midnight = DateTime::from_local(static_cast<int>(day.year()), static_cast<int>(unsigned(day.month())),
                                                 static_cast<int>(unsigned(day.day())), 0, 0, 0, 0, IST);
  const DateTime at = midnight + close.since_midnight;
  // After the close an exit lives as long as an entry: the accounts'
  // windows then judge it (a paper account's takes it at any hour, a live
  // one's refuses it as outside its window), so an exit that follows an
  // entry a paper account took is not lost as expired.
  return iso(now <= at ? at : now + std::chrono::seconds(TV_ENTRY_TTL_S));
}

Json local_envelope(const std::string& kind, const std::string& id, Json strategy, const DateTime& now, Json holding,
                    Json legs, Json target, TimeOfDay close) {
  const std::string expires =
      kind == "exit" ? _exit_expiry(now, close) : iso(now + std::chrono::seconds(TV_ENTRY_TTL_S));
  return Json{{"v", 0},
              {"kind", kind},
              {"id", id},
              {"client", ""},
              {"strategy", std::move(strategy)},
              {"at", iso(now)},
              {"issued_at", iso(now)},
              {"expires_at", expires},
              {"body", Json{{"what", kind},
                            {"reason", "signal"},
                            {"holding", std::move(holding)},
                            {"legs", std::move(legs)},
                            {"target", std::move(target)}}}};
}

TradingViewSource::TradingViewSource(SourceEngine& engine, Store& store, Clock& clock, JournalCap* cap)
    : engine_(engine), store_(store), clock_(clock), cap_(cap) {}

// ---- sources ----------------------------------------------------------------

Json TradingViewSource::sources() const { return KeptSources(store_).get(); }

Json TradingViewSource::save(const Json& src) {
  Json list = sources();
  const Json* given_id = reader::member(src, "id");
  const std::string id = reader::blank(given_id) ? "tv_" + to_lower(new_id().substr(20)) : reader::text(*given_id);
  Json saved = Json::object();
  Json others = Json::array();
  bool found = false;
  for (const Json& s : list) {
    if (!found && reader::text_or_empty(reader::member(s, "id")) == id && s.is_object()) {
      saved = s;
      found = true;
    } else {
      others.push_back(s);
    }
  }
  // The hash comes only from a secret: a client can't set it directly.
  for (const auto& [k, v] : src.items())
    if (k != "secret" && k != "secret_hash") saved[k] = v;
  saved["id"] = id;
  check_tickers(saved);
  const std::string secret = reader::text_or_empty(reader::member(src, "secret"));
  if (!secret.empty()) {
    if (utf8_length(secret) < TV_SECRET_MIN) throw InvalidValueError(TV_SHORT_SECRET);
    saved["secret_hash"] = sha256_hex(secret);
  }
  std::string made;
  if (reader::blank(reader::member(saved, "secret_hash"))) {
    made = b64u(random_bytes(18));
    saved["secret_hash"] = sha256_hex(made);
  }
  others.push_back(saved);
  KeptSources(store_).set(others);
  store_.audit("ui", "tv_source_saved", Json{{"id", id}});
  if (!made.empty()) saved["_new_secret"] = made;
  return saved;
}

void TradingViewSource::remove(const std::string& sid) {
  Json kept = Json::array();
  for (const Json& s : sources())
    if (reader::text_or_empty(reader::member(s, "id")) != sid) kept.push_back(s);
  KeptSources(store_).set(kept);
}

Json TradingViewSource::enabled_source(const std::string& source_id) const {
  for (const Json& s : sources()) {
    if (!s.is_object() || reader::text_or_empty(reader::member(s, "id")) != source_id) continue;
    const Json* on = reader::member(s, "enabled");
    // Missing counts as on; false and null as off.
    if (on && (on->is_null() || (on->is_boolean() && !on->get<bool>()))) continue;
    return s;
  }
  return nullptr;
}

// ---- conversion ---------------------------------------------------------------

std::string TradingViewSource::alert_id(const std::string& source_id, const Json& p) const {
  const auto minute = static_cast<std::int64_t>(std::floor(clock_.local_now().timestamp() / 60));
  return "tv" + sha256_hex(source_id + "|" + dumps(sorted(p)) + "|" + std::to_string(minute)).substr(0, 24);
}

Json TradingViewSource::convert(const Json& src, const Json& p, const DateTime& now) const {
  const std::string ticker = first_text({reader::member(p, "ticker"), reader::member(p, "symbol")}, "");
  const Json& tickers = reader::object_at(src, "tickers");
  const Json* mapped = reader::member(tickers, ticker);
  Json entry = mapped && mapped->is_object() ? *mapped : Json::object();
  if (const Json* inst = reader::member(p, "inst"); reader::counts(inst)) entry["inst"] = *inst;
  if (!reader::counts(reader::member(entry, "inst")))
    throw ConversionError("no instrument mapped for ticker '" + ticker + "'");
  Instrument inst;
  try {
    inst = Instrument::from_dict(entry["inst"]);
  } catch (const std::invalid_argument& e) {
    throw ConversionError(e.what());
  }
  const std::int64_t contract = contract_size(entry, lot_size(entry["inst"], inst));
  const std::string action = to_lower(reader::text_or_empty(reader::member(p, "action")));
  const Json* given_contracts = reader::member(p, "contracts");
  const Decimal contracts = reader::counts(given_contracts) ? number(*given_contracts, "contracts").abs() : Decimal(0);
  const std::string position = to_lower(reader::text_or_empty(reader::member(p, "position")));
  const std::optional<std::string> price = reference_price(reader::member(p, "price"));

  std::optional<std::int64_t> target;
  if (const Json* size = reader::member(p, "position_size"); !reader::blank(size)) {
    target = units(number(*size, "position_size"), contract, "position_size");
    if (position == "short" && *target > 0) target = -*target;
    if (position == "flat") target = 0;
  }
  Json legs = Json::array();
  if ((action == "buy" || action == "sell") && !contracts.is_zero()) {
    Json ref = !price ? Json::object() : Json{{"price", *price}, {"src", "ltp"}};
    legs.push_back(Json{{"inst", inst.to_dict()},
                        {"side", action},
                        {"qty", units(contracts, contract, "contracts")},
                        {"ref", std::move(ref)}});
  }
  if (!target) throw ConversionError(NO_POSITION_SIZE);

  const std::string kind = *target == 0 ? "exit" : "entry";
  const std::string source_id = reader::text_or_empty(reader::member(src, "id"));
  const Json* src_strategy = reader::member(src, "strategy");
  Json strategy{{"id", source_id + ":" + first_text({reader::member(p, "strategy"), src_strategy}, "tv")},
                {"name", first_text({src_strategy, reader::member(src, "name")}, "TradingView")}};
  Json target_list = Json::array();
  if (*target != 0) target_list.push_back(Json{{"inst", inst.to_dict()}, {"qty", *target}});
  const Json* holding = reader::member(entry, "holding");
  const TimeOfDay close = engine_.contract_close(inst.to_dict(), now.astimezone(IST).date());
  return local_envelope(kind, alert_id(source_id, p), std::move(strategy), now, holding ? *holding : Json("positional"),
                        std::move(legs), std::move(target_list), close);
}

// ---- webhook --------------------------------------------------------------------

namespace {

TradingViewSource::Handled refusal(std::string error) { return {Json{{"ok", false}, {"error", std::move(error)}}}; }

}  // namespace

boost::asio::awaitable<TradingViewSource::Handled> TradingViewSource::_handle(const std::string& source_id,
                                                                              const std::string& raw,
                                                                              const std::string& client_ip,
                                                                              std::size_t size,
                                                                              JournalCap::Gate& journal) {
  const Json src = enabled_source(source_id);
  if (src.is_null()) co_return refusal("unknown source");
  if (size > TV_MAX_BODY) co_return refusal("too large");
  Json p;
  try {
    p = loads(raw);
  } catch (const JsonError&) {
  }
  // The parser stops at a depth limit of its own: such a body is still told
  // apart from one that is no JSON.
  if (p.is_null() && nests_deeper_than(raw, TV_MAX_DEPTH)) co_return refusal("too deeply nested");
  if (!p.is_object()) co_return refusal("body must be JSON");
  if (nested_deeper(p, TV_MAX_DEPTH)) co_return refusal("too deeply nested");
  const std::string secret = reader::text_or_empty(reader::member(p, "secret"));
  if (sha256_hex(secret) != reader::text_or_empty(reader::member(src, "secret_hash"))) {
    if (journal()) store_.audit("webhook", "bad_secret", Json{{"source", source_id}, {"ip", client_ip}});
    co_return refusal("bad secret");
  }
  // A lone address given as text is a list of one, never "any address".
  const Json* given = reader::member(src, "ip_allow");
  const Json allow = !reader::counts(given) ? Json::array() : given->is_array() ? *given : Json::array({*given});
  if (!allow.empty() && std::find(allow.begin(), allow.end(), Json(client_ip)) == allow.end())
    co_return refusal("ip not allowed");
  Json env;
  try {
    env = convert(src, p, clock_.local_now());
  } catch (const ConversionError& e) {
    if (journal()) store_.audit("webhook", "convert_failed", Json{{"source", source_id}, {"error", e.what()}});
    co_return refusal(e.what());
  }
  Handled handled;
  handled.strategy = env["strategy"]["id"].get<std::string>();
  handled.kind = env["kind"].get<std::string>();
  handled.alert_id = env["id"].get<std::string>();
  // Calls are built apart from their co_await: GCC 12 destroys temporaries
  // of a co_await expression twice.
  auto decide = engine_.on_message(std::move(env), nullptr, "tv:" + source_id, false, true);
  Json decided = co_await std::move(decide);
  handled.decision = reader::text_or_empty(reader::member(decided, "result"));
  try {
    // TradingView gives up on a call after 3 seconds: the answer waits for
    // the orders to go out for less, and tells what is known then.
    auto placing = engine_.placed_answer(std::move(decided), TV_PLACED_WAIT_S);
    const Json ack = co_await std::move(placing);
    handled.durable = store_.log_durable();
    Json& out = handled.out;
    out = Json{{"ok", true},
               {"id", handled.alert_id},
               {"result", ack.value("result", Json())},
               {"reason", ack.value("reason", Json())}};
    if (const std::string text = reader::text_or_empty(reader::member(ack, "text")); !text.empty()) out["text"] = text;
  } catch (const DbError& e) {
    throw DecidedAlertError(e, handled.alert_id, handled.decision, "",
                            DecidedAlertError::after_decision(handled.decision, "", false));
  }
  co_return handled;
}

boost::asio::awaitable<Json> TradingViewSource::handle(std::string source_id, std::string raw, std::string client_ip,
                                                       std::optional<std::size_t> over_limit) {
  const std::size_t size = over_limit.value_or(raw.size());
  TrafficFields row;
  row.source = source_id;
  row.ip = client_ip;
  row.size = static_cast<std::int64_t>(size);
  JournalCap::Gate journal(cap_, TV_HOOK_ROUTE, client_ip);
  Handled handled;
  try {
    auto handling = _handle(source_id, raw, client_ip, size, journal);
    handled = co_await std::move(handling);
  } catch (const std::exception& e) {
    // The engine failed: the call is still journalled, and the error passes
    // on. A disk that fails keeps no row: its own error tells more.
    row.status = "error";
    row.detail = Json{{"error", e.what()}, {"reason", nullptr}};
    try {
      store_.traffic("webhook", "in", "tradingview", row);
    } catch (const DbError&) {
    }
    throw;
  }
  Json& out = handled.out;
  row.strategy = handled.strategy;
  row.kind = handled.kind;
  row.alert_id = handled.alert_id;
  const bool ok = out["ok"].get<bool>();
  const std::string word = reader::text_or_empty(reader::member(out, "result"));
  row.status = !ok ? "error" : word.empty() ? "ok" : word;
  row.detail = Json{{"error", out.value("error", Json())}, {"reason", out.value("reason", Json())}};
  try {
    // Unsynced, and made durable before the answer by one sync shared with
    // the answers around it, made off the loop.
    if (ok || journal()) {
      auto writing = commit_shared(store_, [&] { store_.traffic("webhook", "in", "tradingview", row); });
      co_await std::move(writing);
    }
  } catch (const DbError& e) {
    // Decided before the disk failed: not to be sent again.
    if (handled.alert_id.empty()) throw;
    throw DecidedAlertError(e, handled.alert_id, handled.decision, word,
                            DecidedAlertError::after_decision(handled.decision, word, handled.durable));
  }
  co_return out;
}

}  // namespace executor
