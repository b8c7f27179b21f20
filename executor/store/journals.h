// Typed reads of the store's two journals: the audit trail (who did what)
// and the traffic journal (every message in and out). Store::audit and
// Store::traffic write them; the pages and reports read them through these.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/store/store.h"

namespace executor {

struct AuditRow {
  std::int64_t id = 0;
  std::string ts;
  std::string who;
  std::string what;
  // The detail as stored (JSON text), when there is one.
  std::optional<std::string> detail;
};

// The newest `limit` audit rows, newest first.
std::vector<AuditRow> latest_audit(Store& store, std::int64_t limit);
// The audit rows of the kinds `whats` at or after `since` (ISO time), newest first.
std::vector<AuditRow> audit_since(Store& store, const std::vector<std::string>& whats, const std::string& since);

struct TrafficRow {
  std::int64_t id = 0;
  std::string ts;
  std::string channel;
  std::string direction;
  std::string platform;
  std::string source;
  std::string strategy;
  std::string kind;
  std::optional<std::int64_t> seq;
  std::string alert_id;
  std::string status;
  // The detail as stored: JSON text, cut at its length limit.
  std::optional<std::string> detail;
  std::string ip;
  std::int64_t size = 0;
};

// The columns a reader may filter or group the traffic journal by.
enum class TrafficColumn { Channel, Platform, Strategy, Status, Direction };

// Which traffic rows to read: a column equal to a value (an empty value
// filters nothing), rows after an id, at most `limit` of them.
struct TrafficFilter {
  std::map<TrafficColumn, std::string> equal;
  std::optional<std::int64_t> after_id;
  std::int64_t limit = 0;
};

// The traffic rows the filter selects, newest first.
std::vector<TrafficRow> traffic_rows(Store& store, const TrafficFilter& filter);
// The distinct values of one column, ascending, without null and the empty text.
std::vector<std::string> traffic_values(Store& store, TrafficColumn column);
// Stream events that were not a (re)connection, per source, at or after `since`.
std::map<std::string, std::int64_t> stream_drops_since(Store& store, const std::string& since);

// The traffic rows of the strategy `old` given to `now_id`, as a rename of
// the strategy moves its rows; inside the caller's transaction.
void move_traffic_strategy(Store& store, const std::string& old, const std::string& now_id);

}  // namespace executor
