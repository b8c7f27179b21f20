// The order desk's own state and the words every orders step shares.
#include "executor/engine/desk/desk.h"

#include <chrono>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/registry/registry.h"

namespace executor {

std::string order_message(const Json& msg) {
  std::string t = trim(reader::counts(msg) ? reader::text(msg) : std::string());
  std::string key = to_upper(trim_end_view(t, "."));
  return among(STATUS_WORDS, key) ? std::string() : t;
}

bool _has_price(const Json* ref) {
  if (!ref) return false;
  for (const char* k : {"price", "bid", "ask"}) {
    const Json* v = reader::member(*ref, k);
    if (!v) continue;
    std::optional<Decimal> d = dec(*v);
    if (d && d->is_finite() && *d > Decimal(0)) return true;
  }
  return false;
}

std::string money(const Decimal& d) {
  static const Decimal cent = Decimal::from_parts(false, "1", -2);
  return dec_str(d.quantize(cent));
}

namespace {
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

OrderDesk::OrderDesk(Store& store, Settings& settings, Accounts& accounts, Clock& clock, brokers::PaperVenue& paper,
                     Notices& notices, StrategyRegistry& registry, DecisionReads& reads, net::AsyncMutex& decisions,
                     boost::asio::any_io_executor ex)
    : store(store),
      settings(settings),
      accounts(accounts),
      clock(clock),
      paper_(paper),
      notices_(notices),
      registry_(registry),
      reads_(reads),
      lock(decisions),
      orders_(store),
      fills_(store),
      alerts_(store),
      tasks_(ex),
      _poll_locks(ex),
      _book_call_locks(ex),
      mono_(steady_seconds) {}

std::string OrderDesk::stamp() const { return iso(clock.local_now()); }

void OrderDesk::update(const std::string& order_ref, const OrderChange& change) {
  emit("order", orders_.apply(order_ref, change, stamp()));
}

std::optional<BookRead> OrderDesk::book_read(const std::string& ref) const {
  auto it = book_reads_.find(ref);
  return it == book_reads_.end() ? std::nullopt : std::optional<BookRead>(it->second);
}

void OrderDesk::forget_order_counts() {
  order_counts_.clear();
  counts_started_ = false;
}

Strategy OrderDesk::strategy(const std::string& sid, const std::string& name, const std::string& source) {
  return registry_.strategy(sid, name, source);
}

std::shared_ptr<const Json> OrderDesk::setting(const std::string& name) { return reads_.setting(name); }

}  // namespace executor
