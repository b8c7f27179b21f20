#include "executor/api/traffic.h"

#include <algorithm>
#include <array>
#include <string>

#include "executor/api/routes.h"
#include "executor/core/json_reader.h"
#include "executor/server/core.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpRequest;
using net::HttpResponse;

namespace {

// Filters in the order their conditions are added; only these names ever
// reach the query text, the values are bound.
constexpr std::array<const char*, 5> FILTERS = {"channel", "platform", "strategy", "status", "direction"};
constexpr std::array<const char*, 4> FACETS = {"channel", "platform", "strategy", "status"};

// The stored detail as JSON; the journal cuts long details mid-text, and
// such a row shows the text it holds instead of failing the page.
Json detail_of(const Json& stored) {
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return nullptr;
  try {
    return loads(stored.get_ref<const std::string&>());
  } catch (const JsonError&) {
    return stored;
  }
}

Json rows_of(Store& store, const HttpRequest& req, std::optional<std::int64_t> after_id, std::int64_t limit) {
  Json rows = Json::array();
  if (limit <= 0) return rows;
  std::string sql =
      "SELECT id, ts, channel, direction, platform, source, strategy, kind, seq, alert_id, status, detail, ip, size "
      "FROM traffic";
  Args args;
  const char* joiner = " WHERE ";
  for (const char* column : FILTERS) {
    std::string value = req.query_param(column).value_or("");
    if (value.empty()) continue;
    sql += joiner + std::string(column) + " = ?";
    args.push_back(std::move(value));
    joiner = " AND ";
  }
  if (after_id) {
    sql += joiner + std::string("id > ?");
    args.push_back(*after_id);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.push_back(std::min<std::int64_t>(limit, TRAFFIC_MAX_ROWS));
  for (Row& r : store.q(sql, args)) {
    r["detail"] = detail_of(r["detail"]);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The distinct values of one column, ascending, leaving out null and the
// empty text. Each step seeks the next larger value in the column's index,
// so the cost follows the few distinct values, not the journal's length
// (a plain DISTINCT walks the whole index).
std::string distinct_sql(const std::string& c) {
  return "WITH RECURSIVE d(v) AS (SELECT MIN(" + c + ") FROM traffic WHERE " + c + " > '' UNION ALL SELECT (SELECT MIN(" +
         c + ") FROM traffic WHERE " + c + " > d.v) FROM d WHERE d.v IS NOT NULL) SELECT v FROM d WHERE v IS NOT NULL";
}

Json facets_of(Store& store) {
  Json facets = Json::object();
  for (const char* column : FACETS) {
    const std::string c(column);
    Json values = Json::array();
    for (const Row& r : store.q(distinct_sql(c))) values.push_back(r["v"]);
    facets[c] = std::move(values);
  }
  return facets;
}

Route traffic(Core& core, HttpRequest& req) {
  const auto limit = query_whole(req, "limit", TRAFFIC_PAGE);
  const auto after_id = query_whole(req, "after_id", std::nullopt);
  Json out{{"rows", rows_of(*core.store, req, after_id, *limit)}};
  if (!after_id) out["facets"] = facets_of(*core.store);
  co_return HttpResponse::json(out);
}

}  // namespace

void add_traffic_routes(Core& core, net::HttpServer& app) { app.route({"GET"}, "/api/traffic", bound(core, traffic)); }

}  // namespace executor
