// Order reports: the rows of our own orders of the day, the broker's extra
// orders (orders of the day its book holds that we cannot find among ours),
// the orders frames of the snapshot cycle, and the small delta that follows
// each order-book read.
#include <algorithm>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/masters.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/engine/engine.h"
#include "executor/ledger/views.h"
#include "executor/reports/reporter.h"
#include "executor/store/store.h"

namespace executor::reports {

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

Json without_updated_at(Json row) {
  row.erase("updated_at");
  return row;
}

// The strategy code of one of our order tags: four characters, then five digits.
std::optional<std::string> tag_code(const std::string& tag) {
  const std::string upper = to_upper(tag);
  if (upper.size() != 9) return std::nullopt;
  auto code_char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
  if (!std::all_of(upper.begin(), upper.begin() + 4, code_char)) return std::nullopt;
  if (!std::all_of(upper.begin() + 4, upper.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return upper.substr(0, 4);
}

// The day after a "YYYY-MM-DD" date, in the same form.
std::string next_day(const std::string& day) {
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return day;
  const year_month_day next{sys_days{year{y} / month{m} / d} + days{1}};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                static_cast<unsigned>(next.day()));
  return out;
}

}  // namespace

Json orders_frame(std::string at, bool complete, Json rows, const std::string& ref) {
  Json frame = object_of("t", "report", "type", "orders", "at", std::move(at), "snapshot", complete, "orders",
                         std::move(rows));
  if (complete) frame["accounts"] = Json::array({ref});
  return frame;
}

// The engine's India time stamp begins with its date.
const Json& Reporter::inst_of(const Json& text) {
  static const Json none = Json::object();
  if (!text.is_string()) return none;
  const std::string& key = text.get_ref<const std::string&>();
  if (auto it = insts_.find(key); it != insts_.end()) return it->second;
  if (insts_.size() > 5000) insts_.clear();
  return insts_.emplace(key, _inst(stored_map(text, "order instrument"))).first->second;
}

std::string Reporter::_today() { return _now().substr(0, 10); }

std::string Reporter::_now() { return engine.stamp(); }

std::vector<Json> Reporter::_local_orders(const std::string& ref, const std::optional<std::set<std::string>>& refs) {
  const std::string today = _today();
  std::vector<Json> out;
  for (Json& row : Views(store).orders_of_day(today, next_day(today), ref, refs, ID_SLICE)) {
    if (refs && !refs->contains(reader::text_at(row, "order_ref"))) continue;
    const std::string status = reader::text_at(row, "status");
    if (reader::text_at(row, "broker_order_id").empty() && status != "failed" && status != "rejected") continue;
    out.push_back(std::move(row));
  }
  return out;
}

std::pair<std::string, std::string> Reporter::_alert(const std::string& alert_id) {
  if (auto it = _alert_cache.find(alert_id); it != _alert_cache.end()) return it->second;
  std::pair<std::string, std::string> found;
  if (!alert_id.empty()) {
    auto row = Views(store).alert_message(alert_id);
    if (row && reader::text_at(*row, "source") == "zentrovia") {
      const Json msg = stored_map(reader::member_or_null(*row, "msg"), "alert");
      found = {alert_id, reader::text_at(reader::object_at(msg, "body"), "trade_id")};
    }
  }
  _alert_cache[alert_id] = found;
  if (_alert_cache.size() > ALERT_CACHE_MAX) _alert_cache.clear();
  return found;
}

// The codes are masked in the whole message before it is cut: a code that
// the cut would split keeps no visible part.
std::string Reporter::_clean(const std::string& text, const AccountRow& r) {
  std::string out = collapse_spaces(text);
  const Json profile = stored_map(Json(r.profile), "broker profile");
  for (const std::string& code : {r.client_code, reader::text_at(profile, "client_code")}) {
    if (code.size() < 3) continue;
    for (std::size_t at = out.find(code); at != std::string::npos; at = out.find(code, at + 3))
      out.replace(at, code.size(), "***");
  }
  return cut_utf8(out, MESSAGE_MAX);
}

Json Reporter::local_order(const Json& o, const Json& ids, const AccountRow& acct) {
  const std::int64_t qty = reader::to_int(reader::member(o, "qty"));
  const std::int64_t filled = reader::to_int(reader::member(o, "filled_qty"));
  const std::string status = _local_status(reader::text_at(o, "status"), filled, qty);
  const std::string strategy = reader::text_at(o, "strategy");
  const std::string alert_id = reader::text_at(o, "alert_id");
  const std::string broker_id = reader::text_at(o, "broker_order_id");
  std::string product = reader::text_at(o, "product");
  const std::string sent_at = reader::text_at(o, "sent_at");
  Json row = object_of(
      "account_ref", reader::member_or_null(o, "account_ref"), "order_id",
      broker_id.empty() ? Json() : Json(broker_id), "local_ref", reader::member_or_null(o, "order_ref"), "tag",
      reader::member_or_null(o, "tag"), "origin",
      strategy == "manual" || starts_with(alert_id, "manual_") ? "manual" : "alert", "inst", inst_of(reader::member_or_null(o, "inst")), "side",
      reader::member_or_null(o, "side"), "product", product.empty() ? "NRML" : product, "order_type", "LIMIT",
      "validity", "DAY", "qty", qty, "filled_qty", filled, "status", status, "placed_at",
      sent_at.empty() ? reader::member_or_null(o, "created_at") : Json(sent_at), "updated_at",
      reader::member_or_null(o, "updated_at"));
  for (const char* key : {"avg_price", "price"})
    if (!reader::text_at(o, key).empty()) row[key] = _money(o[key]);
  const Json& ident = reader::member_or_null(ids, strategy);
  if (ident.is_object() && !ident.empty()) {
    for (const auto& [k, v] : ident.items()) row[k] = v;
    auto [alert, trade] = _alert(alert_id);
    if (!alert.empty()) row["alert_id"] = alert;
    if (!trade.empty()) row["trade_id"] = trade;
  }
  if (strategy == "manual") {
    row["strategy_id"] = "manual";
    if (!alert_id.empty()) row["alert_id"] = alert_id;
  }
  if (_simulated(broker_id, acct.broker)) row["simulated"] = true;
  if (starts_with(alert_id, "manual_limit_close:")) row["user_limit"] = true;
  const std::string message = reader::text_at(o, "message");
  if ((status == "rejected" || status == "failed") && !message.empty() && message[0] != '{')
    row["broker_message"] = _clean(message, acct);
  return row;
}

boost::asio::awaitable<std::vector<std::pair<Json, std::int64_t>>> Reporter::orders_frames() {
  const Json ids = _zentrovia_ids();
  std::vector<std::pair<Json, std::int64_t>> out;
  for (const AccountRow& r : account_rows()) {
    const std::string& ref = r.account_ref;
    std::vector<Json> local = _local_orders(ref);
    Json rows = Json::array();
    for (const Json& o : local) rows.push_back(local_order(o, ids, r));
    bool complete = true;
    try {
      if (_reads_broker(r)) {
        auto reading = _broker_extra(r, local);
        std::optional<Json> extra = co_await std::move(reading);
        if (!extra) complete = false;
        else
          for (Json& row : *extra) rows.push_back(std::move(row));
      }
    } catch (const std::exception& e) {
      // One account's trouble (its adapter, a stored text) leaves the others'
      // frames whole; its own goes out partial.
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.reports"), "reports: {}: {}", ref, e.what());
      complete = false;
    }
    const auto count = static_cast<std::int64_t>(rows.size());
    out.emplace_back(orders_frame(_now(), complete, std::move(rows), ref), count);
  }
  co_return out;
}

Json Reporter::book_row(const AccountRow& r, const OrderState& s, const Json& codes, const Json& by_token,
                        const std::string& stamp) {
  const std::string& ref = r.account_ref;
  const std::string token = s.exch_token.value_or("");
  std::optional<std::string> code = tag_code(s.tag);
  const Json* strategy = code ? reader::member(codes, *code) : nullptr;
  Json inst = _inst(reader::member_or_null(by_token, token));
  if (inst.empty()) {
    if (!s.symbol.empty()) inst["trading_symbol"] = s.symbol;
    if (!token.empty()) inst["exch_token"] = token;
    const Json master = accounts.masters.inst_for_token(r.broker, Json(token), s.exch);
    if (master.is_object())
      for (const auto& [k, v] : master.items()) inst[k] = v;
  }
  const std::string status = _broker_status(s.status, s.filled_qty, s.qty);
  Json row = object_of("account_ref", ref, "order_id", s.broker_order_id, "origin", strategy ? "alert" : "external",
                       "inst", std::move(inst), "side", s.side ? std::string(text(*s.side)) : std::string(), "qty",
                       s.qty, "filled_qty", s.filled_qty, "status", status, "updated_at", stamp);
  if (!s.tag.empty()) row["tag"] = s.tag;
  if (strategy && strategy->is_object())
    for (const auto& [k, v] : strategy->items()) row[k] = v;
  if (s.avg_price && !s.avg_price->is_zero()) row["avg_price"] = dec_str(*s.avg_price);
  if (s.price && !s.price->is_zero()) row["price"] = dec_str(*s.price);
  if (!s.message.empty() && status == "rejected") row["broker_message"] = _clean(s.message, r);
  return row;
}

boost::asio::awaitable<std::optional<Json>> Reporter::_broker_extra(AccountRow r, std::vector<Json> local,
                                                                    std::optional<std::vector<OrderState>> book) {
  const std::string ref = r.account_ref;
  if (!book) book = engine.tracking().recent_book(ref, RECENT_BOOK_S);
  if (!book) {
    const brokers::BrokerDriver& driver = accounts.drivers.driver(ref);
    try {
      auto reading = engine.tracking().fetch_book(ref, &driver);
      book = co_await std::move(reading);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      log::get("executor.reports")->info("order book for reports, {}: {}", ref, e.what());
      co_return std::nullopt;
    }
  }
  // From here to the end nothing suspends: the seen marks change in one go.
  std::set<std::string> ours;
  for (const Json& o : local) {
    std::string id = reader::text_at(o, "broker_order_id");
    if (!id.empty()) ours.insert(std::move(id));
  }
  std::set<std::string> unknown;
  for (const OrderState& s : *book)
    if (!s.broker_order_id.empty() && !ours.contains(s.broker_order_id)) unknown.insert(s.broker_order_id);
  std::vector<std::string> candidates(unknown.begin(), unknown.end());
  for (std::size_t at = 0; at < candidates.size(); at += ID_SLICE) {
    const std::size_t end = std::min(candidates.size(), at + ID_SLICE);
    const std::vector<std::string> slice(candidates.begin() + at, candidates.begin() + end);
    for (std::string& id : Views(store).known_broker_ids(ref, slice)) ours.insert(std::move(id));
  }
  const Json codes = tags();
  Json by_token = Json::object();
  for (const Json& o : local) {
    Json inst = stored_map(reader::member_or_null(o, "inst"), "order instrument");
    const std::string token = reader::text_at(inst, "exch_token");
    if (!token.empty()) by_token[token] = std::move(inst);
  }
  const std::string today = _today();
  const std::string stamp = _now();
  Json rows = Json::array();
  for (const OrderState& s : *book) {
    // A row without an id cannot be told from another one: left out.
    if (s.broker_order_id.empty() || ours.contains(s.broker_order_id)) continue;
    if (!s.placed_on.empty() && s.placed_on != today) continue;
    Json row = book_row(r, s, codes, by_token, stamp);
    std::string sig = _sig(without_updated_at(row));
    auto& seen = _extra_seen[{ref, s.broker_order_id}];
    if (seen.first == sig)
      row["updated_at"] = seen.second;
    else
      seen = {std::move(sig), stamp};
    rows.push_back(std::move(row));
  }
  co_return rows;
}

boost::asio::awaitable<void> Reporter::_book_report(std::string ref, std::vector<OrderState> book) {
  std::optional<AccountRow> r = reported_row(ref);
  if (!r || !_reads_broker(*r) || !connected()) co_return;
  auto reading = _broker_extra(*r, _local_orders(ref), std::move(book));
  std::optional<Json> extra = co_await std::move(reading);
  if (!extra) co_return;
  const std::string marker = "book_extra:" + ref;
  auto& seen = _book_seen[ref];
  const bool first = !_last.contains(marker);
  keep(marker, "1");
  Json changed = Json::array();
  for (Json& row : *extra) {
    std::string sig = _sig(without_updated_at(row));
    std::string& was = seen[reader::text_at(row, "order_id")];
    if (was == sig) continue;
    was = std::move(sig);
    changed.push_back(std::move(row));
  }
  if (first || changed.empty()) co_return;
  const auto count = static_cast<std::int64_t>(changed.size());
  Json frame = object_of("t", "report", "type", "orders", "at", _now(), "snapshot", false, "orders", std::move(changed));
  auto sending = send(std::move(frame), "orders-book:" + ref, count);
  co_await std::move(sending);
}

}  // namespace executor::reports
