// Notices, listeners and acknowledgements (see notices.h).
#include "executor/engine/notices/notices.h"

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/util.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {
constexpr std::size_t NOTICES_KEPT = 200;
constexpr const char* NOTICES_KEY = "notices";
}  // namespace

Json Notices::stored(Store& store) {
  Json list = store.kv().get(NOTICES_KEY);
  return list.is_array() ? list : Json::array();
}

std::string Notices::named(const std::string& text, const std::string& strategy) {
  if (strategy.empty()) return text;
  std::string name = Strategies(store_).name_of(strategy);
  if (name.empty()) name = strategy;
  return text.find(name) == std::string::npos ? name + ": " + text : text;
}

void Notices::forget(Store& store, const std::function<bool(const std::string& text)>& over) {
  const Json list = stored(store);
  Json kept = Json::array();
  for (const Json& e : list)
    if (!over(reader::text_or_empty(reader::member(e, "text")))) kept.push_back(e);
  // A part holding the list sees the new text and reads it afresh.
  if (kept.size() != list.size()) store.kv().put(NOTICES_KEY, kept);
}

void Notices::notify(const std::string& level, const std::string& text, const Json& detail,
                     const std::optional<std::string>& problem, const std::string& strategy,
                     const std::string& account) {
  const std::string stored = named(text, strategy);
  store_notice(Json{{"ts", iso(clock_.local_now())}, {"level", level}, {"text", stored}});
  store_.audit("executor", "notice_" + level, Json{{"text", stored}, {"detail", detail}});
  Json event{{"level", level},
             {"text", stored},
             {"problem", problem ? Json(*problem) : Json(nullptr)},
             {"strategy", strategy},
             {"account", account}};
  // The signal service's own wording of the notice, which may name what the
  // trader's text leaves out (an alert's id).
  if (const std::string report = reader::text_or_empty(reader::member(detail, "report_text")); !report.empty())
    event["report_text"] = named(report, strategy);
  emit("notice", event);
}

void Notices::report(const std::string& level, const std::string& text, const std::string& problem,
                     const std::string& strategy, const std::string& account) {
  emit("problem_report", Json{{"level", level},
                              {"text", named(text, strategy)},
                              {"problem", problem},
                              {"strategy", strategy},
                              {"account", account}});
}

void Notices::store_notice(const Json& entry) {
  // The stored text is the cache's unless someone else wrote the list; then
  // it is read afresh (a list of the wrong shape counts as empty).
  const std::optional<std::string> raw = store_.kv().get_text(NOTICES_KEY);
  if (!raw) {
    notices_ = {};
  } else if (*raw != notices_.text) {
    Json list = loads(*raw);
    notices_ = {};
    if (list.is_array())
      for (const Json& e : list) notices_.items.push_back(dumps(e));
  }
  // Changed in place: copying the list on every notice costs more in
  // allocator churn than the database write does.
  notices_.items.push_front(dumps(entry));
  if (notices_.items.size() > NOTICES_KEPT) notices_.items.resize(NOTICES_KEPT);
  std::size_t size = 2;
  for (const std::string& item : notices_.items) size += item.size() + 2;
  std::string& text = notices_.next;
  text.clear();
  text.reserve(size);
  text += '[';
  for (const std::string& item : notices_.items) (text += text.size() > 1 ? ", " : "") += item;
  text += ']';
  try {
    store_.kv().put_text(NOTICES_KEY, text);
  } catch (...) {
    notices_ = {};  // the next notice reads the list afresh
    throw;
  }
  notices_.text.swap(text);
}

void Notices::emit(const std::string& event, const Json& data) {
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    try {
      listeners_[i](event, data);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
    }
  }
}

boost::asio::awaitable<void> Notices::ack(std::string source, Json ack) {
  // A copy: the sink stays alive while it runs even if the map changes.
  AckSink sink;
  if (auto it = ack_sinks_.find(source); it != ack_sinks_.end()) sink = it->second;
  if (sink) {
    try {
      co_await sink(ack);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.engine"), "ack to {} failed: {}", source, e.what());
    }
  }
  emit("alert", ack);
}

}  // namespace executor
