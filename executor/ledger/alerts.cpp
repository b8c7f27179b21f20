#include "executor/ledger/alerts.h"

#include <chrono>
#include <cstdio>

#include "executor/core/util.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor {

void Alerts::record(const AlertRecord& a) {
  const Json row = object_of("id", a.id, "seq", a.seq, "source", a.source, "client",
                             a.client ? Json(*a.client) : Json(nullptr), "kind", a.kind, "strategy", a.strategy,
                             "strategy_name", a.strategy_name, "received_at", a.received_at, "at", a.at, "expires_at",
                             a.expires_at, "replay", a.replay ? 1 : 0, "result", a.result, "reason", a.reason,
                             "detail", a.detail, "msg", a.msg, "acked", 0);
  own_sql(store_).upsert("alerts", row, "id");
}

void Alerts::set_outcome(const std::string& id, const std::string& result, const std::string& reason,
                         const std::string& detail) {
  own_sql(store_).x("UPDATE alerts SET result=?, reason=?, detail=? WHERE id=?", {result, reason, detail, id});
}

std::optional<AlertOutcome> Alerts::outcome(const std::string& id) {
  auto r = own_sql(store_).one("SELECT * FROM alerts WHERE id=?", {id});
  if (!r) return std::nullopt;
  AlertOutcome o;
  o.id = id;
  for (auto [col, field] : {std::pair{"source", &o.source}, {"result", &o.result}, {"reason", &o.reason},
                            {"detail", &o.detail}})
    *field = text_column(*r, "alerts", col, "id");
  if (auto it = r->find("seq"); it != r->end()) o.seq = *it;
  return o;
}

std::vector<std::pair<std::string, std::string>> Alerts::without_client() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Row& r : own_sql(store_).q("SELECT id, msg FROM alerts WHERE client IS NULL AND source='zentrovia'"))
    out.emplace_back(text_column(r, "alerts", "id", "id"), text_column(r, "alerts", "msg", "id"));
  return out;
}

void Alerts::mark_acked(const Json& id) { own_sql(store_).x("UPDATE alerts SET acked=1 WHERE id=?", {id}); }

std::string Alerts::client_of(const std::string& id) {
  auto row = own_sql(store_).one("SELECT client FROM alerts WHERE id=?", {id});
  return row ? text_column(*row, "alerts", "client", "client") : "";
}

namespace {
// ISO-8601 in India time with the full microsecond fraction (none when zero).
std::string ist_micro_text(SysTime t) {
  auto local = std::chrono::floor<Micros>(t + IST);
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<Micros> hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                        int(hms.seconds().count()));
  if (auto us = hms.subseconds().count(); us != 0)
    n += std::snprintf(buf + n, sizeof buf - n, ".%06d", int(us));
  return std::string(buf, n) + "+05:30";
}

std::int64_t max_of(const std::optional<Row>& row) {
  if (!row) return 0;
  const Json& m = (*row)["m"];
  if (m.is_number_integer()) return m.get<std::int64_t>();
  if (m.is_number()) return static_cast<std::int64_t>(m.get<double>());
  return 0;
}
}  // namespace

std::int64_t Alerts::newest_seq_without_client(const std::string& source) {
  return max_of(own_sql(store_).one(
      "SELECT MAX(seq) AS m FROM alerts WHERE source=? AND client IS NULL AND result IS NOT NULL", {source}));
}

void Alerts::set_client(const std::string& id, const std::string& client) {
  own_sql(store_).x("UPDATE alerts SET client=? WHERE id=? AND client IS NULL", {client, id});
}

bool Alerts::seen(const std::string& alert_id) {
  return own_sql(store_).one("SELECT 1 AS x FROM alerts WHERE id=?", {alert_id}).has_value();
}

void Alerts::prune_seen(int keep_hours) {
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  own_sql(store_).x("DELETE FROM alerts WHERE received_at < ?", {ist_micro_text(now - std::chrono::hours(keep_hours))});
}

std::int64_t Alerts::max_seq(const std::string& source, const std::optional<std::string>& client) {
  return max_of(
      client
          ? own_sql(store_).one("SELECT MAX(seq) AS m FROM alerts WHERE source=? AND client=? AND result IS NOT NULL",
                                {source, *client})
          : own_sql(store_).one("SELECT MAX(seq) AS m FROM alerts WHERE source=? AND result IS NOT NULL", {source}));
}

}  // namespace executor
