// Trade rows: the day's fills the executor recorded, with the order and
// strategy each belongs to, and the mark of the last fill reported.
#include "executor/core/json_reader.h"
#include "executor/reports/reporter.h"
#include "executor/store/store.h"

namespace executor::reports {

Json Reporter::trades(const std::string& ref, std::int64_t since_id) {
  const Json ids = _zentrovia_ids();
  std::string sql =
      "SELECT f.id AS id, f.ts AS ts, f.order_ref AS order_ref, f.strategy AS strategy, f.account_ref AS "
      "account_ref, f.side AS side, f.qty AS qty, f.price AS price, o.broker_order_id AS broker_order_id, o.tag AS "
      "tag, o.inst AS inst, o.alert_id AS alert_id, a.broker AS broker FROM fills f LEFT JOIN orders o ON "
      "o.order_ref=f.order_ref LEFT JOIN accounts a ON a.account_ref=f.account_ref WHERE f.day=? AND f.id>?";
  Args args{_today(), since_id};
  if (!ref.empty()) {
    sql += " AND f.account_ref=?";
    args.emplace_back(ref);
  }
  sql += " ORDER BY f.id";
  Json out = Json::array();
  for (const Json& f : store.q(sql, args)) {
    const std::string broker_id = reader::text_at(f, "broker_order_id");
    Json row = object_of(
        "account_ref", reader::member_or_null(f, "account_ref"), "fill_id",
        "F" + std::to_string(reader::to_int(reader::member(f, "id"))), "order_id",
        broker_id.empty() ? Json() : Json(broker_id), "local_ref", reader::member_or_null(f, "order_ref"), "inst",
        _inst(stored_map(reader::member_or_null(f, "inst"), "order instrument")), "side",
        reader::member_or_null(f, "side"), "qty", reader::to_int(reader::member(f, "qty")), "price",
        _money(reader::member_or_null(f, "price")), "at", reader::member_or_null(f, "ts"));
    const std::string tag = reader::text_at(f, "tag");
    if (!tag.empty()) row["tag"] = tag;
    if (_simulated(broker_id, reader::text_at(f, "broker"))) row["simulated"] = true;
    const Json& ident = reader::member_or_null(ids, reader::text_at(f, "strategy"));
    if (ident.is_object() && !ident.empty()) {
      for (const auto& [k, v] : ident.items()) row[k] = v;
      const std::string trade = _alert(reader::text_at(f, "alert_id")).second;
      if (!trade.empty()) row["trade_id"] = trade;
    }
    out.push_back(std::move(row));
  }
  return out;
}

void Reporter::_mark_fills(const std::string& ref, const Json& trades) {
  std::optional<std::int64_t> top;
  for (const Json& t : trades) {
    const std::string id = reader::text_at(t, "fill_id");
    if (id.size() < 2 || id[0] != 'F') continue;
    auto n = reader::int_of_text(std::string_view(id).substr(1));
    if (n && (!top || *n > *top)) top = n;
  }
  if (!top) return;
  const std::string key = "fill_id:" + ref;
  auto it = _last.find(key);
  if (it != _last.end()) {
    auto was = reader::int_of_text(it->second);
    if (was && *was >= *top) return;
  }
  keep(key, std::to_string(*top));
}

}  // namespace executor::reports
