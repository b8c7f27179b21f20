// The dashboard side of the web API: the state snapshot and its strategy
// rows, the activity feed, the journal lists, the certificate, pair, update,
// quit and machine routes, and the broker-page login test of the broker list.
//
// Every read route builds its reply without suspending, so the in-memory
// states it shows belong to one moment; stored texts that don't decode are
// shown without the broken part rather than failing the request.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor {
class AlertCounts;
class Core;
class Store;
namespace brokers {
class BrokerDriver;
}
namespace net {
class HttpServer;
}

// Registers the dashboard routes (route table rows 28 to 50) in their order.
void add_dashboard_routes(Core& core, net::HttpServer& app);

// ---- pieces of the state snapshot, shared with the local control API
// Accounts.list(), each row with its order-sync feed, automatic login and
// whether automatic login is off for it.
Json _accounts(Core& core);
// The same as the answer's JSON text; with `turns`, also the first moment
// from now on at which a listed login turns by the clock (kept when earlier).
std::string accounts_text(Core& core, std::optional<DateTime>* turns = nullptr);
// Today's money-limit states: {strategy, account_ref[, state][, stop]} per pair.
Json _money_today(Core& core);
// One row per strategy, oldest first, with its computed keys; the signal
// counts from `counts` when given (read by then), else counted afresh. With
// `expiring`, set when a held leg that still trades expires today: the
// count of expired legs turns by the clock at its contract's close.
Json _strategies(Core& core, const AlertCounts* counts = nullptr, bool* expiring = nullptr);

// ---- activity
// The readable target of a manual cancel or modify body; "" otherwise.
std::string _manual_target(Store& store, const Json& body);

// ---- broker list
// Whether the driver logs in through the broker's own page.
bool _redirectable(const brokers::BrokerDriver& d);

// ---- stored-row reading shared by the dashboard files
namespace dash {
using reader::member_or_null;
// Today's India date, from the machine's clock (not the service-corrected one).
std::string today(Core& core);
// Store rows as one JSON list.
Json as_list(std::vector<Json> rows);
// A JSON column decoded; empty, null or undecodable text gives null.
Json decoded(const Json& column);
// The instrument of a decoded map; anything that is not a readable
// instrument map gives the empty instrument.
Instrument instrument(const Json& inst);
// An order message as the lists show it: "" for null, empty, or the journal's
// reference data (a text starting with "{").
std::string shown_message(const Json& message);
// A requested row limit held within [0, cap]: below 0 would mean "no limit"
// to SQLite and send the whole journal.
int64_t bounded(int64_t limit, int64_t cap);
}  // namespace dash

}  // namespace executor
