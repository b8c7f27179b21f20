// The alerts journal: one row per alert received, with its outcome. Every
// statement on it is here.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/ledger/orders.h"

namespace executor {

class Store;

// An alert as the journal records it. The envelope's own members (sequence,
// kind, names, times) are kept as they came: scalars as they are, lists and
// maps as their text, null when missing.
struct AlertRecord {
  std::string id;
  Json seq;
  std::string source;
  NullableText client;
  Json kind;
  std::string strategy;
  Json strategy_name;
  std::string received_at;
  Json at, expires_at;
  bool replay = false;
  std::string result, reason, detail, msg;
};

// The outcome part of a journalled alert, read back.
struct AlertOutcome {
  std::string id, source, result, reason, detail;
  Json seq;  // as stored
};

class Alerts {
 public:
  explicit Alerts(Store& store) : store_(store) {}

  // Writes the alert's row (again, for a repeated id), not yet acknowledged.
  void record(const AlertRecord& a);
  void set_outcome(const std::string& id, const std::string& result, const std::string& reason,
                   const std::string& detail);
  std::optional<AlertOutcome> outcome(const std::string& id);
  // The signal service's alerts journalled before their user was known:
  // each id with its message text.
  std::vector<std::pair<std::string, std::string>> without_client();
  // The alert's acknowledgement went out; `id` as the acknowledgement names it.
  void mark_acked(const Json& id);
  // The user an alert came from; "" when none.
  std::string client_of(const std::string& id);
  // The highest sequence number decided among a source's alerts of no
  // known user; 0 when none.
  std::int64_t newest_seq_without_client(const std::string& source);
  // Names the user of an alert that has none yet.
  void set_client(const std::string& id, const std::string& client);
  // Whether an alert of this id is journalled.
  bool seen(const std::string& alert_id);
  // Drops the alerts received more than `keep_hours` ago.
  void prune_seen(int keep_hours = 336);
  // The highest sequence number of a source whose decision is recorded.
  std::int64_t max_seq(const std::string& source = "zentrovia",
                       const std::optional<std::string>& client = std::nullopt);

 private:
  Store& store_;
};

}  // namespace executor
