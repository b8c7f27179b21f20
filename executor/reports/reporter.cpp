// The reporter itself: its hooks, the switches that let reports go, and the
// one path by which every report frame leaves.
#include "executor/reports/reporter.h"

#include <boost/asio/dispatch.hpp>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/engine.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor::reports {

namespace {

// Works on a weak pointer held by value, so a hook that fires after the reporter is gone ends
// without running a cycle.
boost::asio::awaitable<void> connect_if_alive(std::weak_ptr<Reporter*> alive) {
  if (auto self = alive.lock()) {
    auto cycle = (*self)->on_connect();
    co_await std::move(cycle);
  }
}

}  // namespace

Reporter::Reporter(Engine& engine_, Store& store_, Settings& settings_, const ReportSources& accounts_,
                   SignalSource& signal_, boost::asio::any_io_executor ex, ReportTiming timing)
    : engine(engine_),
      store(store_),
      settings(settings_),
      accounts(accounts_),
      signal(signal_),
      ex_(std::move(ex)),
      self_(std::make_shared<Reporter*>(this)),
      timing_(std::move(timing)),
      tasks_(std::make_unique<net::TaskGroup>(ex_)) {
  std::weak_ptr<Reporter*> alive = self_;
  engine.notices().add_listener([alive, ex = ex_](const std::string& kind, const Json& data) {
    // Other kinds are dropped before the dispatch, so they cost no copy of their data.
    if (kind != "order" && kind != "fill") return;
    // Events may be raised off the loop; the reporter's state is the loop's.
    boost::asio::dispatch(ex, [alive, kind, data] {
      // The pointer is locked here and not before the dispatch, because the reporter may go while
      // the handler waits in the loop's queue.
      if (auto self = alive.lock()) (*self)->_on_event(kind, data);
    });
  });
  engine.tracking().add_book_listener([alive](const std::string& ref, const std::vector<OrderState>& book) {
    if (auto self = alive.lock()) (*self)->_on_book(ref, book);
  });
  signal.add_on_live([alive] { return connect_if_alive(alive); });
}

Reporter::~Reporter() = default;

// Returns a copy, since the shared section may be released once the statement ends.
Json Reporter::cfg() const { return reader::object_at(*settings.shared_section("sources"), "zentrovia"); }

// Needs a boolean true in "enabled", while a missing or null "reports" counts as on. So
// {"enabled": true} gives true, and {"enabled": 1} gives false because a number is no boolean.
bool Reporter::enabled() const {
  // Asked at every order and fill: read where the settings share it, not copied.
  const std::shared_ptr<const Json> sources = settings.shared_section("sources");
  const Json& c = reader::object_at(*sources, "zentrovia");
  const Json* on = reader::member(c, "enabled");
  const Json* reports = reader::member(c, "reports");
  return on && on->is_boolean() && on->get<bool>() && (!reports || reports->is_null() || reader::counts(reports));
}

// With webhook delivery a configured endpoint is enough and no link state is asked; otherwise the
// link must be up and its state "live".
bool Reporter::connected() const {
  const Json c = cfg();
  if (reader::text_at(c, "delivery") == "webhook") return !SignalSource::endpoints(c).second.empty();
  return signal.connected() && signal.state() == "live";
}

std::string Reporter::_channel() const { return reader::text_at(cfg(), "delivery") == "webhook" ? "rest" : "websocket"; }

// True means that every part of the frame went. The journal is written only when the body differs
// from the last one kept under its key, so an unchanged snapshot is sent again but not journalled
// again.
boost::asio::awaitable<bool> Reporter::send(Json frame, std::string log_key, std::optional<std::int64_t> count) {
  if (!enabled() || !connected()) co_return false;
  const Json type = reader::member_or_null(frame, "type");
  std::string channel;
  try {
    for (Json& part : split_frame(frame)) {
      auto sending = signal.send_report(std::move(part));
      channel = co_await std::move(sending);
      // An empty channel means the part did not go; the parts after it are held back, though
      // earlier ones have already left.
      if (channel.empty()) break;
    }
  } catch (const std::exception& e) {
    // Cancellation must pass through, or a stopped task would carry on as if one send had failed.
    if (net::is_cancellation(e)) throw;
    log::get("executor.reports")->info("report {} not sent: {}", type.is_string() ? type.get<std::string>() : "None",
                                       e.what());
    co_return false;
  }
  // Leaves before `_last` is touched, so a later successful try is still journalled.
  if (channel.empty()) co_return false;
  Json body = std::move(frame);
  // The time would make each signature new and defeat the comparison below.
  body.erase("at");
  const std::string key = log_key.empty() ? reader::text(type) : log_key;
  std::string sig = _sig(body);
  auto it = _last.find(key);
  if (it == _last.end() || it->second != sig) {
    keep(key, std::move(sig));
    store.traffic(channel, "out", "zentrovia",
                  {.kind = "report " + reader::text(type),
                   .detail = object_of("items", count.value_or(0), "snapshot", reader::member_or_null(body, "snapshot"))});
  }
  co_return true;
}

// Does not check the switches or catch errors: `periodic` checks before it starts, and exceptions
// reach its caller. The signature is kept only after the frame went, so a frame that did not go
// still differs at the next cycle.
boost::asio::awaitable<void> Reporter::send_direct(Json frame, std::string key, std::string sig, std::string kind,
                                                   std::int64_t items) {
  auto sending = signal.send_report(std::move(frame));
  std::string channel = co_await std::move(sending);
  if (channel.empty()) co_return;
  keep(key, std::move(sig));
  store.traffic(_channel(), "out", "zentrovia", {.kind = std::move(kind), .detail = object_of("items", items)});
}

boost::asio::awaitable<void> Reporter::stop() {
  // All cancellations are requested before the first wait, so nothing on the loop can change these
  // maps during the iteration.
  for (auto& [ref, task] : _pos_tasks) task.cancel();
  for (auto& [ref, task] : _book_tasks) task.cancel();
  if (_flush_task.valid()) _flush_task.cancel();
  auto stopping = tasks_->stop();
  co_await std::move(stopping);
}

}  // namespace executor::reports
