// When reports go: the cycle every few seconds (sharing, tags, accounts),
// the snapshot cycle once a minute (mappings, then per account its orders,
// trades and positions), and the forced cycle at every link-up.
#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/reports/reporter.h"
#include "executor/store/settings.h"

namespace executor::reports {

// `force` passes over the signature comparisons and both timers, so everything due in a cycle goes
// at once. Without it, a part goes when its content changed or its interval has run out.
boost::asio::awaitable<void> Reporter::periodic(bool force) {
  if (!enabled() || !connected()) co_return;
  const double now = timing_.monotonic();
  Json sharing = sharing_frame();
  if (!sharing.is_null()) {
    // Signed over these two fields alone, so a change elsewhere in the frame does not cause a
    // resend.
    std::string sig = _sig(Json::array({sharing["operator"], sharing["users"]}));
    // A missing key reads as an empty string, which no SHA-256 text equals, so the first frame
    // goes.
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
  if (reader::counts(reader::member(settings.section("timing"), "send_profiles"))) {
    for (Json& frame : profile_frames()) {
      const std::string key = "profile:" + reader::text_at(frame, "account_ref");
      std::string sig = _sig(Json::array({reader::member_or_null(frame, "profile_at"),
                                          reader::member_or_null(frame, "client_name")}));
      if (!force && _last[key] == sig) continue;
      const auto raw = static_cast<std::int64_t>(frame["raw"].size());
      auto sending = send(std::move(frame), key, raw);
      // `send` has just kept the signature of the whole body under this same key. It must be
      // replaced by the narrower one compared above, or the profile would go out again at each
      // cycle.
      if (co_await std::move(sending)) keep(key, std::move(sig));
    }
  }
  // With the last full send at 1000, a cycle at 1299 sends only if the shape changed, and one at
  // 1300 sends anyway. A send for a changed shape does not move `_accounts_at`.
  const bool full = force || now - _accounts_at >= ACCOUNTS_EVERY_S;
  auto building = accounts_frame(force);
  Json frame = co_await std::move(building);
  std::string shape = accounts_shape(frame);
  if (full || _last["accounts_shape"] != shape) {
    const auto rows = static_cast<std::int64_t>(frame["accounts"].size());
    auto sending = send(std::move(frame), "", rows);
    // After a failed send neither the shape nor the time is kept, so the next cycle tries again.
    if (co_await std::move(sending)) {
      keep("accounts_shape", std::move(shape));
      if (full) _accounts_at = now;
    }
  }
  if (force || now - _orders_at >= ORDERS_EVERY_S) {
    // Set before the snapshots run, so a failure among them waits for the next minute instead of
    // repeating at each short cycle.
    _orders_at = now;
    auto snapping = snapshots();
    co_await std::move(snapping);
  }
}

// Results of the sends are not checked here, because the next snapshot carries the full state
// again.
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
    // A frame that names no accounts is journalled under "orders:?".
    const std::string key = "orders:" + (refs.is_array() && !refs.empty() ? reader::text(refs[0]) : "?");
    auto going = send(std::move(frame), key, rows);
    co_await std::move(going);
  }
  for (const AccountRow& r : account_rows()) {
    const std::string& ref = r.account_ref;
    try {
      std::int64_t n = 0;
      auto going = send_trades(ref, n);
      co_await std::move(going);
      auto telling = send_positions(r, n);
      co_await std::move(telling);
    } catch (const std::exception& e) {
      // One account's trouble leaves the other accounts' frames to go.
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.reports"), "reports: {}: {}", ref, e.what());
    }
  }
}

// `rows` is not moved into the frame because the fills are marked from it after the send.
boost::asio::awaitable<bool> Reporter::send_trades(std::string ref, std::int64_t& count) {
  Json rows = trades(ref);
  count = static_cast<std::int64_t>(rows.size());
  Json frame = object_of("t", "report", "type", "trades", "at", _now(), "snapshot", true, "accounts",
                         Json::array({ref}), "trades", rows);
  auto going = send(std::move(frame), "trades:" + ref, count);
  const bool went = co_await std::move(going);
  // Marked whatever the send gave: the next delta starts after these.
  _mark_fills(ref, rows);
  co_return went;
}

// No value means the account has no positions frame, while false means that a frame was built but
// did not go. `count` is 0 in the first case.
boost::asio::awaitable<std::optional<bool>> Reporter::send_positions(AccountRow row, std::int64_t& count) {
  // Copied first, since `row` is moved away on the next line and the key still needs the name.
  const std::string ref = row.account_ref;
  auto reading = positions_frame(std::move(row));
  Json frame = co_await std::move(reading);
  count = 0;
  if (frame.is_null()) co_return std::nullopt;
  count = static_cast<std::int64_t>(frame["positions"].size());
  auto telling = send(std::move(frame), "positions:" + ref, count);
  co_return co_await std::move(telling);
}

boost::asio::awaitable<void> Reporter::on_connect() {
  // With the signatures cleared, whatever the forced cycle fails to send still counts as changed
  // in the ordinary cycles after it.
  _last.clear();
  _orders_at = 0;
  _accounts_at = 0;
  try {
    auto cycle = periodic(true);
    co_await std::move(cycle);
  } catch (const std::exception& e) {
    // Other errors end here in the log and do not reach the link that called the hook.
    if (net::is_cancellation(e)) throw;
    LOG_WARN(log::get("executor.reports"), "reports: {}", e.what());
  }
}

// Runs until cancelled; any other standard exception costs one cycle. The pause follows the work,
// so cycles start 5 seconds plus their own length apart and never overlap within this loop.
boost::asio::awaitable<void> Reporter::run() {
  for (;;) {
    try {
      auto cycle = periodic();
      co_await std::move(cycle);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.reports"), "reports: {}", e.what());
    }
    auto waiting = timing_.sleep(CHECK_EVERY_S);
    co_await std::move(waiting);
  }
}

}  // namespace executor::reports
