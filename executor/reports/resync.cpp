// The report of a resync the order sync ran: fresh accounts, then each
// account's complete orders, trades and positions, then the resync frame with
// the outcome per account.
#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/reports/reporter.h"

namespace executor::reports {

// The reference parameters belong to the frame of `resync`, which waits for this coroutine before
// it goes on. `out` is the account's entry in the result and is filled in place.
boost::asio::awaitable<void> Reporter::resync_account(const AccountRow& row, const Json& ids, ResyncBooks& books,
                                                      Json& out) {
  const std::string& ref = row.account_ref;
  std::vector<Json> local = _local_orders(ref);
  Json rows = Json::array();
  for (const Json& o : local) rows.push_back(local_order(o, ids, row));
  // Own orders are reported even when the broker's book is missing or unreadable, but the frame is
  // then not marked complete. With 3 own orders and no book, 3 rows go with `complete` false.
  bool complete = true;
  if (_reads_broker(row)) {
    auto it = books.find(ref);
    if (it == books.end() || !it->second) {
      complete = false;
    } else {
      auto reading = _broker_extra(row, local, std::move(*it->second));
      std::optional<Json> extra = co_await std::move(reading);
      if (!extra) {
        complete = false;
      } else {
        // The book's signatures are rebuilt from nothing, so orders no longer in it drop out. They
        // leave out "updated_at", so a row whose time alone moved keeps its signature.
        auto& seen = _book_seen[ref];
        seen.clear();
        for (Json& e : *extra) {
          Json bare = e;
          bare.erase("updated_at");
          seen[reader::text_at(e, "order_id")] = _sig(bare);
          rows.push_back(std::move(e));
        }
        keep("book_extra:" + ref, "1");
      }
    }
  }
  // Counted before `rows` is moved into the frame.
  const auto order_count = static_cast<std::int64_t>(rows.size());
  auto sending = send(orders_frame(_now(), complete, std::move(rows), ref), "orders:" + ref, order_count);
  bool all = co_await std::move(sending);
  std::int64_t trade_count = 0;
  auto telling = send_trades(ref, trade_count);
  // The wait stands left of `&&` so that the trades go even when the orders did not; the other way
  // round, a false `all` would skip them.
  all = co_await std::move(telling) && all;
  std::int64_t position_count = 0;
  auto going = send_positions(row, position_count);
  std::optional<bool> positions = co_await std::move(going);
  // No value means there was no positions frame, which is a failure except for a paper account. It
  // clears "ok" but leaves `all` alone, as no send failed.
  if (positions) {
    all = *positions && all;
  } else if (!row.paper()) {
    out["ok"] = false;
    // An error already in the outcome stays, since it came first.
    if (!out.contains("error")) out["error"] = std::string(POSITIONS_UNREAD);
  }
  out["orders"] = order_count;
  out["trades"] = trade_count;
  out["positions"] = position_count;
  // Only when every frame of the account went.
  out["sent"] = all;
}

boost::asio::awaitable<Json> Reporter::resync(std::vector<std::string> refs, std::string resync_id, Json result,
                                              ResyncBooks books, bool hard) {
  // The code below indexes the result by account, which needs an object.
  if (!result.is_object()) result = Json::object();
  // Nothing is sent in this case; the outcomes go back marked as unsent and otherwise unchanged.
  if (!enabled() || !connected()) {
    for (auto& [ref, outcome] : result.items())
      if (outcome.is_object()) outcome["sent"] = false;
    co_return result;
  }
  // Accounts go ahead of the rows that refer to them, and without a funds read. Whether this frame
  // went is not checked, so the accounts' own frames are tried regardless.
  auto building = accounts_frame(false);
  Json frame = co_await std::move(building);
  const auto listed = static_cast<std::int64_t>(frame["accounts"].size());
  auto sending = send(std::move(frame), "", listed);
  co_await std::move(sending);
  std::map<std::string, AccountRow> rows;
  for (AccountRow& r : account_rows()) rows.emplace(r.account_ref, std::move(r));
  const Json ids = _zentrovia_ids();
  for (const std::string& ref : refs) {
    // An account without a usable outcome starts as failed, and nothing later here turns "ok"
    // true. One that is not among the reported rows keeps its outcome but gets no frames.
    if (!result.contains(ref) || !result[ref].is_object()) result[ref] = object_of("ok", false);
    auto row = rows.find(ref);
    if (row == rows.end()) continue;
    auto reporting = resync_account(row->second, ids, books, result[ref]);
    co_await std::move(reporting);
  }
  Json outcomes = Json::object();
  for (const auto& [ref, outcome] : result.items()) {
    Json copy = outcome;
    // "sent" is for the caller alone: it stays in `result` and is left out of the frame.
    if (copy.is_object()) copy.erase("sent");
    outcomes[ref] = std::move(copy);
  }
  const auto count = static_cast<std::int64_t>(result.size());
  Json told = object_of("t", "report", "type", "resync", "resync_id", resync_id, "at", _now(), "accounts",
                        std::move(outcomes));
  if (hard) told["hard"] = true;
  // The id in the key gives each resync its own journal entry, even when two have equal outcomes.
  auto telling = send(std::move(told), "resync:" + resync_id, count);
  co_await std::move(telling);
  co_return result;
}

}  // namespace executor::reports
