// Trade rows: the day's fills the executor recorded, with the order and
// strategy each belongs to, and the mark of the last fill reported.
#include <map>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/ledger/views.h"
#include "executor/reports/reporter.h"
#include "executor/store/store.h"

namespace executor::reports {

Json Reporter::trades(const std::string& ref, std::int64_t since_id) {
  const Json ids = _zentrovia_ids();
  // Read cell by cell: a day can hold tens of thousands of fills.
  struct Pending {
    Json row;
    std::string strategy, alert_id, account_ref, broker_id;
  };
  std::vector<Pending> rows;
  Views(store).trades(_today(), since_id, ref, [&](const Cells& c) {
    const std::string broker_id(c.text(8));
    Json row = object_of("account_ref", c.value(4), "fill_id", "F" + std::to_string(c.integer(0)), "order_id",
                         broker_id.empty() ? Json() : Json(broker_id), "local_ref", c.value(2), "inst", inst_of(c.value(10)),
                         "side", c.value(5), "qty", reader::to_int(c.value(6)), "price", _money(c.value(7)), "at",
                         c.value(1));
    const std::string_view tag = c.text(9);
    if (!tag.empty()) row["tag"] = std::string(tag);
    rows.push_back(
        {std::move(row), std::string(c.text(3)), std::string(c.text(11)), std::string(c.text(4)), broker_id});
  });
  // Each fill's broker from the account rows, once per account, after the
  // fills were read: a fill of an account since deleted has none.
  std::map<std::string, std::string> brokers;
  for (Pending& p : rows) {
    auto known = brokers.find(p.account_ref);
    if (known == brokers.end())
      known = brokers.emplace(p.account_ref, accounts.rows.broker_of(p.account_ref).value_or("")).first;
    if (_simulated(p.broker_id, known->second)) p.row["simulated"] = true;
  }
  Json out = Json::array();
  for (Pending& p : rows) {
    const Json& ident = reader::member_or_null(ids, p.strategy);
    if (ident.is_object() && !ident.empty()) {
      for (const auto& [k, v] : ident.items()) p.row[k] = v;
      const std::string trade = _alert(p.alert_id).second;
      if (!trade.empty()) p.row["trade_id"] = trade;
    }
    out.push_back(std::move(p.row));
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
