/*
 * Answers the traffic journal request: the query is turned into a filter, the matching rows are
 * read from the store and written out as JSON. The handler reads the two numbers, rows_of builds
 * the filter from FILTERS and passes each row through row_json, and facets_of adds the values to
 * filter by. Nothing is kept between calls.
 */
#include "executor/api/traffic.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "executor/api/routes.h"
#include "executor/server/core.h"
#include "executor/store/journals.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpRequest;
using net::HttpResponse;

namespace {

// The query parameters that filter the rows, and the columns whose values
// the page offers as filters.
constexpr std::array<std::pair<const char*, TrafficColumn>, 5> FILTERS = {{{"channel", TrafficColumn::Channel},
                                                                          {"platform", TrafficColumn::Platform},
                                                                          {"strategy", TrafficColumn::Strategy},
                                                                          {"status", TrafficColumn::Status},
                                                                          {"direction", TrafficColumn::Direction}}};
// Direction can be filtered on but is not offered as a facet; each column listed here costs one
// more traffic_values call.
constexpr std::array<std::pair<const char*, TrafficColumn>, 4> FACETS = {{{"channel", TrafficColumn::Channel},
                                                                         {"platform", TrafficColumn::Platform},
                                                                         {"strategy", TrafficColumn::Strategy},
                                                                         {"status", TrafficColumn::Status}}};

// The stored detail as JSON; the journal cuts long details mid-text, and
// such a row shows the text it holds instead of failing the page.
Json detail_of(const std::optional<std::string>& stored) {
  // Empty text is not valid JSON, so it is turned into null here instead of reaching the parser.
  if (!stored || stored->empty()) return nullptr;
  try {
    return loads(*stored);
  } catch (const JsonError&) {
    return *stored;
  }
}

// Takes the row by reference to move its texts out: r must not be read afterwards. rows_of passes
// rows it has no further use for.
Json row_json(TrafficRow& r) {
  return Json{{"id", r.id},
              {"ts", std::move(r.ts)},
              {"channel", std::move(r.channel)},
              {"direction", std::move(r.direction)},
              {"platform", std::move(r.platform)},
              {"source", std::move(r.source)},
              {"strategy", std::move(r.strategy)},
              {"kind", std::move(r.kind)},
              {"seq", r.seq ? Json(*r.seq) : Json(nullptr)},
              {"alert_id", std::move(r.alert_id)},
              {"status", std::move(r.status)},
              {"detail", detail_of(r.detail)},
              {"ip", std::move(r.ip)},
              {"size", r.size}};
}

Json rows_of(Store& store, const HttpRequest& req, std::optional<std::int64_t> after_id, std::int64_t limit) {
  TrafficFilter filter;
  // A parameter missing from the query enters the filter as empty text, the same as one sent
  // empty.
  for (const auto& [name, column] : FILTERS) filter.equal[column] = req.query_param(name).value_or("");
  filter.after_id = after_id;
  // The cap works from above: a limit of 5000 becomes 2000, one of 50 stays 50.
  filter.limit = std::min<std::int64_t>(limit, TRAFFIC_MAX_ROWS);
  Json rows = Json::array();
  for (TrafficRow& r : traffic_rows(store, filter)) rows.push_back(row_json(r));
  return rows;
}

Json facets_of(Store& store) {
  Json facets = Json::object();
  for (const auto& [name, column] : FACETS) facets[name] = traffic_values(store, column);
  return facets;
}

Route traffic(Core& core, HttpRequest& req) {
  const auto limit = query_whole(req, "limit", TRAFFIC_PAGE);
  const auto after_id = query_whole(req, "after_id", std::nullopt);
  Json out{{"rows", rows_of(core.store(), req, after_id, *limit)}};
  // Tests whether after_id was given, not its value: after_id=0 also leaves the facets out and
  // spares their queries.
  if (!after_id) out["facets"] = facets_of(core.store());
  co_return HttpResponse::json(out);
}

}  // namespace

void add_traffic_routes(Core& core, net::HttpServer& app) { app.route({"GET"}, "/api/traffic", bound(core, traffic)); }

}  // namespace executor
