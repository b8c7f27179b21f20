#include "executor/store/journal_cap.h"

#include "executor/store/store.h"

namespace executor {

JournalCap::JournalCap(Store& store, TimeSource now) : store_(store), now_(std::move(now)) {}

bool JournalCap::Gate::operator()() {
  if (!admitted_) admitted_ = !cap_ || cap_->admit(route_, caller_);
  return *admitted_;
}

bool JournalCap::admit(const Route& route, const std::string& caller) {
  const double now = now_();
  Window& total = totals_.try_emplace(route.path, Window{now, 0, 0, route}).first->second;
  if (now - total.start > WINDOW_S) {
    summarise("", total);
    total = Window{now, 0, 0, route};
  }
  std::pair<std::string, std::string> key{route.path, caller};
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= CALLERS) key.second = "*";
    it = windows_.try_emplace(std::move(key), Window{now, 0, 0, route}).first;
  }
  Window& w = it->second;
  if (now - w.start > WINDOW_S) {
    summarise(it->first.second, w);
    w = Window{now, 0, 0, route};
  }
  // A full route counts the failure only in its total: the callers' own
  // windows then hold no drops that would each want a summary row.
  if (w.n < MAX && total.n >= ROUTE_MAX) {
    ++total.dropped;
    return false;
  }
  if (++w.n <= MAX) {
    ++total.n;
    return true;
  }
  ++w.dropped;
  return false;
}

void JournalCap::flush(bool all) {
  const double now = now_();
  for (auto it = windows_.begin(); it != windows_.end();) {
    const bool ended = now - it->second.start > WINDOW_S;
    if (ended || all) summarise(it->first.second, it->second);
    it = ended ? windows_.erase(it) : std::next(it);
  }
  for (auto it = totals_.begin(); it != totals_.end();) {
    const bool ended = now - it->second.start > WINDOW_S;
    if (ended || all) summarise("", it->second);
    it = ended ? totals_.erase(it) : std::next(it);
  }
}

void JournalCap::summarise(const std::string& caller, Window& w) {
  if (w.dropped == 0) return;
  const std::int64_t dropped = w.dropped;
  w.dropped = 0;
  Json detail{{"dropped", dropped}, {"cap", caller.empty() ? ROUTE_MAX : MAX}, {"window_s", WINDOW_S}};
  if (caller.empty()) detail["callers"] = "all";
  store_.traffic(w.route.channel, "in", w.route.platform,
                 {.source = w.route.path, .status = "dropped", .detail = std::move(detail), .ip = caller});
}

}  // namespace executor
