// The engine's constants and records; the rows it trades on and their words
// are the ledger's.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/ledger/rows.h"
#include "executor/store/store.h"

namespace executor {

// ---- signal sources
enum class SourceKind { zentrovia, tradingview, test, manual, other };
// "zentrovia", "tv:<id>", "test", "manual"; anything else is other.
SourceKind source_kind(std::string_view source);

// ---- module constants
inline constexpr int SPEC_MAJOR = 0;
inline constexpr std::array<int, 2> SPEC_MAJORS = {0, 1};
// Sources whose new strategies wait for the user unless paper takes them.
inline constexpr std::array<std::string_view, 1> WAIT_TO_ADD = {"zentrovia"};
inline constexpr std::array<std::string_view, 1> SUPPORTED_EXCHANGES = {"NFO"};
inline constexpr double LOST_GIVE_UP_S = 180.0;
inline constexpr double FILL_AVG_WAIT_S = 5.0;
// A book read's changes whose sync failed are synced again after this long,
// then twice as long each time up to the longest.
inline constexpr double UNTOLD_RETRY_S = 0.25;
inline constexpr double UNTOLD_RETRY_MAX_S = 5.0;
// Broker reply texts that are bare status words (upper case).
inline constexpr std::array<std::string_view, 32> STATUS_WORDS = {
    "",        "-",         "--",         "ACCEPTED",     "CANCELED",
    "CANCELLED", "COMPLETE", "COMPLETED", "CONFIRMED",    "EXECUTED",
    "FILLED",  "MODIFIED",  "N/A",        "NA",           "NEW",
    "NOERROR", "NONE",      "NO_ERROR",   "NULL",         "OK",
    "OPEN",    "OPEN PENDING", "ORDER PLACED", "ORDER PLACED SUCCESSFULLY", "PENDING",
    "PUT ORDER REQ RECEIVED", "REJECTED", "SUCCESS", "TRADED", "TRANSIT",
    "TRIGGER PENDING", "VALIDATION PENDING"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view w) {
  for (auto x : words)
    if (x == w) return true;
  return false;
}

// ---- records

// One leg of a signal.
struct Leg {
  Instrument inst;
  std::string side;  // as the signal gives it
  std::int64_t qty = 0;
  Json ref = Json::object();
  bool operator==(const Leg&) const = default;
};

// One order an account plan decided to place.
struct Planned {
  Instrument inst;
  Side side = Side::buy;
  std::int64_t qty = 0;
  Purpose purpose = Purpose::open;
  Json ref = Json::object();
  bool operator==(const Planned&) const = default;
};

// Builds an alert's acknowledgement from a result, a reason and the path's
// extra keys (a map, appended in its order).
using AckBuilder = std::function<Json(const std::string& result, const std::string& reason, Json extra)>;

// A manual operation accepted by the decision, run after the engine lock.
struct ManualJob {
  Json env;
  DateTime now;
  std::string source;
  AckBuilder done;
};

// The last order-book read of an account.
struct BookRead {
  bool ok = false;
  std::string at;
  std::optional<std::string> error;  // cut to 200 characters; only when !ok
};

// One position closed by expiry settlement, or a leg that closed nothing
// (result "flat", account "*", no realized).
struct Settlement {
  std::string strategy, account, inst_key;
  std::int64_t qty_closed = 0;
  std::string price;
  std::optional<std::string> realized;
  std::string result = "settled";

  // The record as the alerts journal keeps it.
  Json to_json() const;
};

}  // namespace executor
