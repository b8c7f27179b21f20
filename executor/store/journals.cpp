#include "executor/store/journals.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

std::optional<std::string> text_or_none(const Cells& c, int i) {
  if (c.type(i) == Cells::Type::null) return std::nullopt;
  return std::string(c.text(i));
}

// Columns in AuditRow's order.
constexpr const char* AUDIT_COLUMNS = "SELECT id, ts, who, what, detail FROM audit";

Store::Each audit_into(std::vector<AuditRow>& out) {
  return [&out](const Cells& c) {
    out.push_back({c.integer(0), std::string(c.text(1)), std::string(c.text(2)), std::string(c.text(3)),
                   text_or_none(c, 4)});
  };
}

// Only these names ever reach the query text; the values are bound.
const char* traffic_column_name(TrafficColumn column) {
  switch (column) {
    case TrafficColumn::Channel: return "channel";
    case TrafficColumn::Platform: return "platform";
    case TrafficColumn::Strategy: return "strategy";
    case TrafficColumn::Status: return "status";
    case TrafficColumn::Direction: return "direction";
  }
  throw std::invalid_argument("not a traffic column");
}

}  // namespace

std::vector<AuditRow> latest_audit(Store& store, std::int64_t limit) {
  std::vector<AuditRow> out;
  own_sql(store).each(std::string(AUDIT_COLUMNS) + " ORDER BY id DESC LIMIT ?", {limit}, audit_into(out));
  return out;
}

std::vector<AuditRow> audit_since(Store& store, const std::vector<std::string>& whats, const std::string& since) {
  std::vector<AuditRow> out;
  if (whats.empty()) return out;
  std::string marks;
  Args args;
  for (const std::string& what : whats) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(what);
  }
  args.emplace_back(since);
  own_sql(store).each(std::string(AUDIT_COLUMNS) + " WHERE what IN (" + marks + ") AND ts >= ? ORDER BY id DESC", args,
                      audit_into(out));
  return out;
}

std::vector<TrafficRow> traffic_rows(Store& store, const TrafficFilter& filter) {
  std::vector<TrafficRow> out;
  if (filter.limit <= 0) return out;
  std::string sql =
      "SELECT id, ts, channel, direction, platform, source, strategy, kind, seq, alert_id, status, detail, ip, size "
      "FROM traffic";
  Args args;
  const char* joiner = " WHERE ";
  for (const auto& [column, value] : filter.equal) {
    if (value.empty()) continue;
    sql += joiner + std::string(traffic_column_name(column)) + " = ?";
    args.emplace_back(value);
    joiner = " AND ";
  }
  if (filter.after_id) {
    sql += joiner + std::string("id > ?");
    args.emplace_back(*filter.after_id);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(filter.limit);
  own_sql(store).each(sql, args, [&](const Cells& c) {
    TrafficRow r;
    r.id = c.integer(0);
    r.ts = c.text(1);
    r.channel = c.text(2);
    r.direction = c.text(3);
    r.platform = c.text(4);
    r.source = c.text(5);
    r.strategy = c.text(6);
    r.kind = c.text(7);
    if (c.type(8) != Cells::Type::null) r.seq = c.integer(8);
    r.alert_id = c.text(9);
    r.status = c.text(10);
    r.detail = text_or_none(c, 11);
    r.ip = c.text(12);
    r.size = c.integer(13);
    out.push_back(std::move(r));
  });
  return out;
}

std::vector<std::string> traffic_values(Store& store, TrafficColumn column) {
  // Each step seeks the next larger value in the column's index, so the cost
  // follows the few distinct values, not the journal's length (a plain
  // DISTINCT walks the whole index).
  const std::string c = traffic_column_name(column);
  const std::string sql = "WITH RECURSIVE d(v) AS (SELECT MIN(" + c + ") FROM traffic WHERE " + c +
                          " > '' UNION ALL SELECT (SELECT MIN(" + c + ") FROM traffic WHERE " + c +
                          " > d.v) FROM d WHERE d.v IS NOT NULL) SELECT v FROM d WHERE v IS NOT NULL";
  std::vector<std::string> out;
  own_sql(store).each(sql, {}, [&](const Cells& cells) { out.emplace_back(cells.text(0)); });
  return out;
}

std::map<std::string, std::int64_t> stream_drops_since(Store& store, const std::string& since) {
  std::map<std::string, std::int64_t> out;
  own_sql(store).each(
      "SELECT source, COUNT(*) n FROM traffic WHERE kind='stream' AND ts>=? AND status NOT "
      "IN ('connected','resync','connecting') GROUP BY source",
      {since}, [&](const Cells& c) { out[std::string(c.text(0))] += c.integer(1); });
  return out;
}

void move_traffic_strategy(Store& store, const std::string& old, const std::string& now_id) {
  own_sql(store).x("UPDATE traffic SET strategy=? WHERE strategy=?", {now_id, old});
}

}  // namespace executor
