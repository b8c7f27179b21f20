// When reports go: the cycle every few seconds (sharing, tags, accounts),
// the snapshot cycle once a minute (mappings, then per account its orders,
// trades and positions), and the forced cycle at every link-up.
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/reports/reporter.h"

namespace executor::reports {

boost::asio::awaitable<void> Reporter::periodic(bool force) {
  if (!enabled() || !connected()) co_return;
  const double now = timing_.monotonic();
  Json sharing = sharing_frame();
  if (!sharing.is_null()) {
    std::string sig = _sig(Json::array({sharing["operator"], sharing["users"]}));
    if (force || _last["sharing"] != sig) {
      const auto items = static_cast<std::int64_t>(sharing["users"].size());
      auto sending = send_direct(std::move(sharing), "sharing", std::move(sig), "report sharing", items);
      co_await std::move(sending);
    }
  }
  Json tags_frame = tag_frame();
  std::string tags_sig = _sig(tags_frame["tags"]);
  if (force || _last["tags"] != tags_sig) {
    const auto items = static_cast<std::int64_t>(tags_frame["tags"].size());
    auto sending = send_direct(std::move(tags_frame), "tags", std::move(tags_sig), "report tags", items);
    co_await std::move(sending);
  }
  const bool full = force || now - _accounts_at >= ACCOUNTS_EVERY_S;
  auto building = accounts_frame(force);
  Json frame = co_await std::move(building);
  std::string shape = accounts_shape(frame);
  if (full || _last["accounts_shape"] != shape) {
    const auto rows = static_cast<std::int64_t>(frame["accounts"].size());
    auto sending = send(std::move(frame), "", rows);
    if (co_await std::move(sending)) {
      keep("accounts_shape", std::move(shape));
      if (full) _accounts_at = now;
    }
  }
  if (force || now - _orders_at >= ORDERS_EVERY_S) {
    _orders_at = now;
    auto snapping = snapshots();
    co_await std::move(snapping);
  }
}

boost::asio::awaitable<void> Reporter::snapshots() {
  Json maps = mappings();
  const auto count = static_cast<std::int64_t>(maps.size());
  Json mapping = object_of("t", "report", "type", "mappings", "at", _now(), "snapshot", true, "mappings",
                           std::move(maps));
  auto sending = send(std::move(mapping), "mappings", count);
  co_await std::move(sending);
  auto building = orders_frames();
  auto frames = co_await std::move(building);
  for (auto& [frame, rows] : frames) {
    const Json& refs = reader::member_or_null(frame, "accounts");
    const std::string key = "orders:" + (refs.is_array() && !refs.empty() ? reader::text(refs[0]) : "?");
    auto going = send(std::move(frame), key, rows);
    co_await std::move(going);
  }
  for (const Json& r : account_rows()) {
    const std::string ref = reader::text_at(r, "account_ref");
    try {
      Json rows = trades(ref);
      const auto n = static_cast<std::int64_t>(rows.size());
      Json frame = object_of("t", "report", "type", "trades", "at", _now(), "snapshot", true, "accounts",
                             Json::array({ref}), "trades", rows);
      auto going = send(std::move(frame), "trades:" + ref, n);
      co_await std::move(going);
      _mark_fills(ref, rows);
      auto reading = positions_frame(r);
      Json positions = co_await std::move(reading);
      if (positions.is_null()) continue;
      const auto items = static_cast<std::int64_t>(positions["positions"].size());
      auto telling = send(std::move(positions), "positions:" + ref, items);
      co_await std::move(telling);
    } catch (const std::exception& e) {
      // One account's trouble leaves the other accounts' frames to go.
      if (net::is_cancellation(e)) throw;
      log::get("executor.reports")->warn("reports: {}: {}", ref, e.what());
    }
  }
}

boost::asio::awaitable<void> Reporter::on_connect() {
  _last.clear();
  _orders_at = 0;
  _accounts_at = 0;
  try {
    auto cycle = periodic(true);
    co_await std::move(cycle);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    log::get("executor.reports")->warn("reports: {}", e.what());
  }
}

boost::asio::awaitable<void> Reporter::run() {
  for (;;) {
    try {
      auto cycle = periodic();
      co_await std::move(cycle);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      log::get("executor.reports")->warn("reports: {}", e.what());
    }
    auto waiting = timing_.sleep(CHECK_EVERY_S);
    co_await std::move(waiting);
  }
}

}  // namespace executor::reports
